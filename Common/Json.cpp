#include "Common/Json.h"

#include "Common/SysUtils.h"

#include <charconv>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace {

constexpr size_t MaxDepth = 256;

const char *KindName(TJsonValue::TKind Kind) {
  switch (Kind) {
  case TJsonValue::jkNull:
    return "null";
  case TJsonValue::jkBoolean:
    return "a boolean";
  case TJsonValue::jkNumber:
    return "a number";
  case TJsonValue::jkString:
    return "a string";
  case TJsonValue::jkArray:
    return "an array";
  case TJsonValue::jkObject:
    return "an object";
  }
  return "a value";
}

} // namespace

const TJsonValue *TJsonValue::Find(std::string_view Name) const {
  for (const TMember &M : FMembers)
    if (M.first == Name)
      return &M.second;
  return nullptr;
}

const TJsonValue &TJsonValue::Member(std::string_view Name, TKind Kind) const {
  std::string Path = FPath.empty() ? std::string(Name) : FPath + "." + std::string(Name);
  const TJsonValue *Value = FKind == jkObject ? Find(Name) : nullptr;
  if (!Value)
    throw EConvertError(Format("JSON member \"%s\" is missing", Path.c_str()));
  if (Value->FKind != Kind)
    throw EConvertError(Format("JSON member \"%s\" is not %s", Path.c_str(), KindName(Kind)));
  return *Value;
}

int32_t TJsonValue::IntegerMember(std::string_view Name) const {
  return StrToInt(Member(Name, jkNumber).FText);
}

bool TJsonValue::BooleanMember(std::string_view Name) const {
  return Member(Name, jkBoolean).FBoolean;
}

const std::string &TJsonValue::StringMember(std::string_view Name) const {
  return Member(Name, jkString).FText;
}

const TJsonValue &TJsonValue::ObjectMember(std::string_view Name) const {
  return Member(Name, jkObject);
}

// Builds the tree from nlohmann's SAX events. Each open array or object is a
// frame; a finished value goes into the frame below it, where an object drops
// a member whose name it holds already.
class TJsonTreeBuilder {
public:
  using json = nlohmann::json;

  TJsonValue Root;
  std::string Error;

  bool null() { return Add(TJsonValue(TJsonValue::jkNull)); }
  bool boolean(bool Value) {
    TJsonValue V(TJsonValue::jkBoolean);
    V.FBoolean = Value;
    return Add(std::move(V));
  }
  // The numbers beyond the double range, by their place among the text's
  // numbers (0 for the first), with their texts.
  explicit TJsonTreeBuilder(std::vector<std::pair<size_t, std::string>> StandIns)
      : FStandIns(std::move(StandIns)) {}

  bool number_integer(json::number_integer_t Value) { return Number(std::to_string(Value)); }
  bool number_unsigned(json::number_unsigned_t Value) { return Number(std::to_string(Value)); }
  // Fractions, exponents and integers beyond 64 bits come with their text.
  bool number_float(json::number_float_t, const json::string_t &Text) { return Number(Text); }
  bool string(json::string_t &Value) {
    TJsonValue V(TJsonValue::jkString);
    V.FText = std::move(Value);
    return Add(std::move(V));
  }
  bool binary(json::binary_t &) { return Fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return Open(TJsonValue::jkObject); }
  bool key(json::string_t &Name) {
    FFrames.back().Key = std::move(Name);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(TJsonValue::jkArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &E) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string Text = E.what();
    size_t Tag = Text.find("] ");
    return Fail(Tag == std::string::npos ? Text : Text.substr(Tag + 2));
  }

private:
  struct TFrame {
    TJsonValue Value;
    std::string Key;
    std::unordered_set<std::string> Names;
  };

  bool Fail(const std::string &Reason) {
    if (Error.empty())
      Error = Reason;
    return false;
  }
  bool Number(std::string Text) {
    // A number that ParseJsonFirstWins blanked out brings back its text.
    if (FNextStandIn < FStandIns.size() && FStandIns[FNextStandIn].first == FNumbers)
      Text = std::move(FStandIns[FNextStandIn++].second);
    ++FNumbers;
    TJsonValue V(TJsonValue::jkNumber);
    V.FText = std::move(Text);
    return Add(std::move(V));
  }
  bool Open(TJsonValue::TKind Kind) {
    if (FFrames.size() >= MaxDepth)
      return Fail(Format("nesting deeper than %zu levels", MaxDepth));
    TFrame Frame{TJsonValue(Kind), {}, {}};
    if (Kind == TJsonValue::jkObject && !FFrames.empty()) {
      const TFrame &Parent = FFrames.back();
      if (Parent.Value.FKind == TJsonValue::jkObject)
        Frame.Value.FPath =
            Parent.Value.FPath.empty() ? Parent.Key : Parent.Value.FPath + "." + Parent.Key;
      else
        Frame.Value.FPath = Parent.Value.FPath;
    }
    FFrames.push_back(std::move(Frame));
    return true;
  }
  bool Close() {
    TJsonValue V = std::move(FFrames.back().Value);
    FFrames.pop_back();
    return Add(std::move(V));
  }
  bool Add(TJsonValue &&V) {
    if (FFrames.empty()) {
      Root = std::move(V);
      return true;
    }
    TFrame &Top = FFrames.back();
    if (Top.Value.FKind == TJsonValue::jkArray)
      Top.Value.FItems.push_back(std::move(V));
    else if (Top.Names.insert(Top.Key).second)
      Top.Value.FMembers.emplace_back(std::move(Top.Key), std::move(V));
    return true;
  }

  std::vector<TFrame> FFrames;
  std::vector<std::pair<size_t, std::string>> FStandIns;
  size_t FNextStandIn = 0;
  size_t FNumbers = 0; // numbers seen so far
};

namespace {

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
bool IsJsonNumber(const std::string &Text) {
  size_t I = 0;
  const auto Digits = [&] {
    const size_t Start = I;
    while (I < Text.size() && Text[I] >= '0' && Text[I] <= '9')
      ++I;
    return I > Start;
  };
  if (I < Text.size() && Text[I] == '-')
    ++I;
  const size_t IntStart = I;
  if (!Digits() || (Text[IntStart] == '0' && I - IntStart > 1))
    return false;
  if (I < Text.size() && Text[I] == '.' && (++I, !Digits()))
    return false;
  if (I < Text.size() && (Text[I] == 'e' || Text[I] == 'E')) {
    ++I;
    if (I < Text.size() && (Text[I] == '+' || Text[I] == '-'))
      ++I;
    if (!Digits())
      return false;
  }
  return I == Text.size();
}

// nlohmann refuses a number beyond the double range ("1e400") as an
// overflow, though JSON allows it and the tree keeps numbers as texts.
// Each such number of Text is blanked out to "0" and spaces (so that every
// other character keeps its place, and the parser's error positions stay
// true) and returned with its place among the numbers (one too small for
// a double goes the same way, harmlessly). Strings are skipped;
// a number is a maximal run of sign, digits, point and exponent outside
// them, and one that is no JSON number is left for the parser to refuse.
std::vector<std::pair<size_t, std::string>> BlankHugeNumbers(std::string &Text) {
  std::vector<std::pair<size_t, std::string>> Huge;
  size_t Numbers = 0;
  for (size_t I = 0; I < Text.size();) {
    const char C = Text[I];
    if (C == '"') {
      for (++I; I < Text.size() && Text[I] != '"'; ++I)
        if (Text[I] == '\\')
          ++I;
      ++I;
    } else if (C == '-' || (C >= '0' && C <= '9')) {
      const size_t End = Text.find_first_not_of("+-.0123456789eE", I);
      const std::string Number = Text.substr(I, End == std::string::npos ? End : End - I);
      if (IsJsonNumber(Number)) {
        double Value;
        if (std::from_chars(Number.data(), Number.data() + Number.size(), Value).ec ==
            std::errc::result_out_of_range) {
          Huge.emplace_back(Numbers, Number);
          Text.replace(I, Number.size(), "0" + std::string(Number.size() - 1, ' '));
        }
        ++Numbers;
      }
      I += Number.size();
    } else {
      ++I;
    }
  }
  return Huge;
}

} // namespace

TJsonValue ParseJsonFirstWins(const std::string &Text) {
  std::string Parsed = Text;
  TJsonTreeBuilder Builder(BlankHugeNumbers(Parsed));
  if (!nlohmann::json::sax_parse(Parsed, &Builder) || !Builder.Error.empty())
    throw EConvertError("Invalid JSON text: " +
                        (Builder.Error.empty() ? std::string("unknown error") : Builder.Error));
  return std::move(Builder.Root);
}

std::string JsonAsciiText(const nlohmann::ordered_json &Value) {
  // nlohmann's own ASCII form escapes 127 as well; its UTF-8 form escapes
  // the control characters alone and is valid UTF-8 throughout, so the
  // characters above 127 are escaped here.
  const std::string Text =
      Value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string Result;
  Result.reserve(Text.size());
  for (size_t I = 0; I < Text.size();) {
    const auto Byte = static_cast<unsigned char>(Text[I]);
    if (Byte < 0x80) {
      Result += Text[I++];
      continue;
    }
    const size_t Length = Byte >= 0xF0 ? 4 : Byte >= 0xE0 ? 3 : 2;
    char32_t Code = Byte & (0x7F >> Length);
    for (size_t K = 1; K < Length; ++K)
      Code = (Code << 6) | (static_cast<unsigned char>(Text[I + K]) & 0x3F);
    I += Length;
    if (Code > 0xFFFF) {
      Code -= 0x10000;
      Result += Format("\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (Code >> 10)),
                       static_cast<unsigned>(0xDC00 + (Code & 0x3FF)));
    } else {
      Result += Format("\\u%04x", static_cast<unsigned>(Code));
    }
  }
  return Result;
}
