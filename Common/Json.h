#pragma once
// Reading JSON texts of managed items and their lists. nlohmann's own tree
// keeps the last of two members with the same name and turns a number into a
// double or an integer, losing its text; the system wants the first member
// to count and judges integers by their text ("3e0" and "3.5" are not
// integers). So texts are read into TJsonValue, a small read-only tree that
// keeps the first of duplicate members and every number's text. Writing
// uses nlohmann::ordered_json, dumped by JsonAsciiText.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class TJsonValue {
public:
  enum TKind : uint8_t { jkNull, jkBoolean, jkNumber, jkString, jkArray, jkObject };
  using TMember = std::pair<std::string, TJsonValue>;

  TJsonValue() = default;
  explicit TJsonValue(TKind Kind) : FKind(Kind) {}

  TKind Kind() const { return FKind; }
  bool IsObject() const { return FKind == jkObject; }
  bool IsArray() const { return FKind == jkArray; }
  // The value of a boolean.
  bool AsBoolean() const { return FBoolean; }
  // The value of a string, or a number's text as it stood in the JSON text.
  const std::string &Text() const { return FText; }
  // The elements of an array.
  const std::vector<TJsonValue> &Items() const { return FItems; }
  // The members of an object in text order, each name once.
  const std::vector<TMember> &Members() const { return FMembers; }
  // The member Name of an object (names match exactly); nullptr when absent.
  const TJsonValue *Find(std::string_view Name) const;

  // The typed members that item readers need. Each raises EConvertError when
  // the member is missing or of another JSON type, naming it with the names
  // of the objects around it ("sendmail.enabled"); IntegerMember also
  // when the number's text is not a 32-bit signed integer without fraction
  // or exponent ("'%s' is not a valid integer value").
  int32_t IntegerMember(std::string_view Name) const;
  bool BooleanMember(std::string_view Name) const;
  const std::string &StringMember(std::string_view Name) const;
  const TJsonValue &ObjectMember(std::string_view Name) const;

private:
  friend class TJsonTreeBuilder;
  const TJsonValue &Member(std::string_view Name, TKind Kind) const;

  TKind FKind = jkNull;
  bool FBoolean = false;
  std::string FPath; // of an object: the dotted member names that lead to it
  std::string FText;
  std::vector<TJsonValue> FItems;
  std::vector<TMember> FMembers;
};

// Parses one JSON text (UTF-8) into a tree in which an object holding a name
// twice keeps the first pair. Raises EConvertError for a text that is not
// JSON, with the parser's reason, and for nesting deeper than 256 levels.
TJsonValue ParseJsonFirstWins(const std::string &Text);

// The text of Value in plain ASCII, as the managed lists store and send it:
// every character below code 32 or above code 127 is a JSON escape (\u
// with four lower-case hexadecimal digits, a surrogate pair beyond U+FFFF;
// the short forms \n, \t and the like for the control characters that have
// one), every other character, 127 included, stands as it is. Bytes that
// are not UTF-8 are written as U+FFFD.
std::string JsonAsciiText(const nlohmann::ordered_json &Value);
