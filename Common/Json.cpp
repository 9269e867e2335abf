#include "Common/Json.h"

#include "Common/SysUtils.h"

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
};

TJsonValue ParseJsonFirstWins(const std::string &Text) {
  TJsonTreeBuilder Builder;
  if (!nlohmann::json::sax_parse(Text, &Builder) || !Builder.Error.empty())
    throw EConvertError("Invalid JSON text: " +
                        (Builder.Error.empty() ? std::string("unknown error") : Builder.Error));
  return std::move(Builder.Root);
}
