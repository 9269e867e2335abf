#include "Core/Exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>

const char *const ExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// The largest whole number below which every whole double is exact.
constexpr double ExactWholeLimit = 9007199254740992.0; // 2^53

void AppendNumber(std::string &Out, double Value) {
  if (std::isnan(Value)) {
    Out += "NaN";
    return;
  }
  if (std::isinf(Value)) {
    Out += Value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char Buffer[32];
  std::to_chars_result Result;
  if (Value == std::trunc(Value) && std::fabs(Value) < ExactWholeLimit)
    // Counters and byte counts read as integers, not as "1e+06".
    Result = std::to_chars(Buffer, Buffer + sizeof Buffer, static_cast<int64_t>(Value));
  else
    // The shortest text that reads back as the same double.
    Result = std::to_chars(Buffer, Buffer + sizeof Buffer, Value);
  Out.append(Buffer, Result.ptr);
}

// Appends Text with a backslash before each backslash and, where Quote is
// set, each double quote, and a line break written as "\n".
void AppendEscaped(std::string &Out, std::string_view Text, bool Quote) {
  if (Text.find_first_of(Quote ? "\\\n\"" : "\\\n") == std::string_view::npos) {
    Out += Text; // nothing to escape, as in most texts
    return;
  }
  for (char C : Text) {
    if (C == '\\')
      Out += "\\\\";
    else if (C == '\n')
      Out += "\\n";
    else if (Quote && C == '"')
      Out += "\\\"";
    else
      Out += C;
  }
}

} // namespace

std::string ExpositionNumber(double Value) {
  std::string Text;
  AppendNumber(Text, Value);
  return Text;
}

std::string EscapeHelp(std::string_view Text) {
  std::string Out;
  AppendEscaped(Out, Text, false);
  return Out;
}

std::string EscapeLabelValue(std::string_view Text) {
  std::string Out;
  AppendEscaped(Out, Text, true);
  return Out;
}

void TExposition::Family(std::string_view Name, std::string_view Help, TType Type) {
  FText += "# HELP ";
  FText += Name;
  FText += ' ';
  AppendEscaped(FText, Help, false);
  FText += "\n# TYPE ";
  FText += Name;
  FText += Type == TType::Counter ? " counter\n" : " gauge\n";
}

void TExposition::Sample(std::string_view Name, double Value, const TLabels &Labels) {
  FText += Name;
  if (!Labels.empty()) {
    char Separator = '{';
    for (const auto &[Label, LabelValue] : Labels) {
      FText += Separator;
      FText += Label;
      FText += "=\"";
      AppendEscaped(FText, LabelValue, true);
      FText += '"';
      Separator = ',';
    }
    FText += '}';
  }
  FText += ' ';
  AppendNumber(FText, Value);
  FText += '\n';
}

void TExposition::Single(std::string_view Name, std::string_view Help, TType Type,
                         double Value) {
  Family(Name, Help, Type);
  Sample(Name, Value);
}
