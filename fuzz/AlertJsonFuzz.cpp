// Fuzz target: the alert-rule JSON reader. Each input is one "json" text as
// a test-alert request (one rule) or a set-alerts request (a list of rules)
// carries it. What must hold:
// - ParseJsonFirstWins gives a tree or EConvertError;
// - TAlertItem::ReadFields fills a rule or raises EConvertError;
// - a rule, also one read only in part, writes itself with WriteFields, and
//   the dumped text reads back into the same rule;
// - ToString describes a rule of the four types and raises EAssertionFailed
//   for any other type;
// - an array reads element by element the way a rule list does, and the
//   list written back as one ASCII-only array reads into the same rules.
// Any other exception escapes and is reported by libFuzzer as a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common/Alerts.h"
#include "Common/Json.h"
#include "Common/SysUtils.h"

namespace {

void Check(bool Condition, const char *What, const std::string &Detail = std::string()) {
  if (Condition)
    return;
  fprintf(stderr, "AlertJsonFuzz: %s: %s\n", What, Detail.c_str());
  abort();
}

// Whether two rules hold the same GUID, type, condition of that type and
// actions; the other three conditions are not written, so they do not count.
bool SameRule(const TAlertItem &A, const TAlertItem &B) {
  if (!(A.Guid() == B.Guid()) || A.AlertType() != B.AlertType())
    return false;
  bool Condition = true;
  switch (A.AlertType()) {
  case atUpload:
    Condition =
        A.Upload().Speed() == B.Upload().Speed() && A.Upload().Count() == B.Upload().Count();
    break;
  case atDownload:
    Condition = A.Download().Speed() == B.Download().Speed() &&
                A.Download().Count() == B.Download().Count();
    break;
  case atPingTime:
    Condition = A.PingTime().PingTime() == B.PingTime().PingTime() &&
                A.PingTime().Count() == B.PingTime().Count();
    break;
  case atDowntime:
    Condition = A.Downtime().Downtime() == B.Downtime().Downtime();
    break;
  }
  return Condition && A.SendMail().Enabled() == B.SendMail().Enabled() &&
         A.SendMail().Target() == B.SendMail().Target() &&
         A.Execute().Enabled() == B.Execute().Enabled() &&
         A.Execute().FileName() == B.Execute().FileName();
}

// The rule's description: a text for the four types, EAssertionFailed for
// any other.
void CheckDescription(const TAlertItem &Rule) {
  bool Known = Rule.AlertType() <= atDowntime;
  try {
    std::string Text = Rule.ToString();
    Check(Known && !Text.empty(), "a rule of an unknown type was described");
  } catch (const EAssertionFailed &) {
    Check(!Known, "a rule of a known type could not be described");
  }
}

// The rule as its own JSON object, dumped the way the rule list stores it:
// every character below 32 or above 127 escaped.
std::string RuleText(const TAlertItem &Rule) {
  nlohmann::ordered_json Object = nlohmann::ordered_json::object();
  Rule.WriteFields(Object);
  return JsonAsciiText(Object);
}

bool IsAscii(const std::string &Text) {
  for (unsigned char C : Text)
    if (C < 0x20 || C > 0x7F)
      return false;
  return true;
}

// One rule, read the way the test-alert command reads it; a partly read rule
// must still write and read back.
void CheckOneRule(const TJsonValue &Object) {
  TAlertItem Rule;
  try {
    Rule.ReadFields(Object);
  } catch (const EConvertError &) {
  }
  CheckDescription(Rule);
  std::string Text = RuleText(Rule);
  Check(IsAscii(Text), "rule text is not plain ASCII", Text);
  TAlertItem Back;
  try {
    Back.ReadFields(ParseJsonFirstWins(Text));
  } catch (const EConvertError &E) {
    Check(false, "a written rule does not read back", Text + ": " + E.Message());
  }
  Check(SameRule(Rule, Back), "rule changed on its way back", Text);
}

using TRuleList = std::vector<std::unique_ptr<TManagedItem>>;

// Reads an array as the rule list does: every element a new rule from the
// class reference, which must be an object and read in full; the first
// failure ends the reading, keeping the rules read before it.
void ReadList(const TJsonValue &Array, TRuleList &List) {
  for (const TJsonValue &Element : Array.Items()) {
    std::unique_ptr<TManagedItem> Rule = CreateManagedItem<TAlertItem>();
    if (!Element.IsObject())
      throw EConvertError("A rule is not a JSON object");
    Rule->ReadFields(Element);
    List.push_back(std::move(Rule));
  }
}

std::string ListText(const TRuleList &List) {
  nlohmann::ordered_json Array = nlohmann::ordered_json::array();
  for (const auto &Rule : List) {
    nlohmann::ordered_json Object = nlohmann::ordered_json::object();
    Rule->WriteFields(Object);
    Array.push_back(std::move(Object));
  }
  return JsonAsciiText(Array);
}

void CheckList(const TJsonValue &Array) {
  TRuleList List;
  try {
    ReadList(Array, List);
  } catch (const EConvertError &) {
  }
  std::string Text = ListText(List);
  Check(IsAscii(Text), "list text is not plain ASCII", Text);
  TRuleList Back;
  try {
    TJsonValue Root = ParseJsonFirstWins(Text);
    Check(Root.IsArray(), "a written list is not an array", Text);
    ReadList(Root, Back);
  } catch (const EConvertError &E) {
    Check(false, "a written list does not read back", Text + ": " + E.Message());
  }
  Check(Back.size() == List.size(), "list length changed on its way back", Text);
  for (size_t I = 0; I < List.size(); ++I)
    Check(SameRule(static_cast<const TAlertItem &>(*List[I]),
                   static_cast<const TAlertItem &>(*Back[I])),
          "a listed rule changed on its way back", Text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::string Text(reinterpret_cast<const char *>(Data), Size);
  TJsonValue Root;
  try {
    Root = ParseJsonFirstWins(Text);
  } catch (const EConvertError &) {
    return 0;
  }
  if (Root.IsObject())
    CheckOneRule(Root);
  else if (Root.IsArray()) {
    CheckList(Root);
    // The elements one by one too, so that a broken element early in the
    // array does not hide the ones after it.
    for (const TJsonValue &Element : Root.Items())
      if (Element.IsObject())
        CheckOneRule(Element);
  }
  return 0;
}
