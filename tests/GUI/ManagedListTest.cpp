// The console's list of managed items and its JSON form, with alert rules as
// the items.
#include "GUI/ManagedList.h"

#include "Common/Alerts.h"

#include <gtest/gtest.h>

namespace {

// Builds one alert rule. Threshold sets both the download speed and the ping time, and mail is
// enabled only when Mail is non-empty, so an empty address gives a rule with mail off.
std::unique_ptr<TAlertItem> Rule(TAlertType Type, int32_t Threshold, const std::string &Mail) {
  auto Item = std::make_unique<TAlertItem>();
  Item->SetAlertType(Type);
  Item->Download().SetSpeed(Threshold);
  Item->Download().SetCount(3);
  Item->PingTime().SetPingTime(Threshold);
  Item->SendMail().SetEnabled(!Mail.empty());
  Item->SendMail().SetTarget(Mail);
  return Item;
}

// A dynamic_cast to a reference throws std::bad_cast if the item is not a TAlertItem, so a wrong
// item type fails the test instead of reading the wrong object.
const TAlertItem &AlertAt(const TManagedList &List, int Index) {
  return dynamic_cast<const TAlertItem &>(*List[Index]);
}

} // namespace

TEST(GuiManagedListTest, EmptyListReadsAsEmptyArrayAndEmptyArrayClears) {
  TManagedList List(CreateManagedItem<TAlertItem>);
  EXPECT_EQ(List.AsJson(), "[]");
  List.Add(Rule(atDownload, 50, ""));
  // Reading "[]" must remove the rule added just before it rather than leave it in place.
  List.SetAsJson("[]");
  EXPECT_EQ(List.Count(), 0);
}

TEST(GuiManagedListTest, TextReadFromAListGivesTheSameItemsInTheSameOrder) {
  TManagedList Source(CreateManagedItem<TAlertItem>);
  Source.Add(Rule(atDownload, 50, "ops@lab.example"));
  // This address holds a non-ASCII UTF-8 sequence, a quote and a control byte, so AsJson has to
  // escape all three to keep its output plain ASCII.
  Source.Add(Rule(atPingTime, 120, "n\xC3\xBC\"x\x01"));
  const std::string Json = Source.AsJson();
  // Plain ASCII: the other characters are escapes.
  for (unsigned char C : Json)
    EXPECT_TRUE(C >= 32 && C < 128) << Json;
  EXPECT_NE(Json.find("\\u00fc"), std::string::npos) << Json;

  TManagedList Copy(CreateManagedItem<TAlertItem>);
  Copy.Add(Rule(atUpload, 1, "")); // replaced, not kept
  Copy.SetAsJson(Json);
  ASSERT_EQ(Copy.Count(), 2);
  for (int I = 0; I < 2; ++I) {
    const TAlertItem &A = AlertAt(Source, I), &B = AlertAt(Copy, I);
    EXPECT_EQ(GUIDToString(A.Guid()), GUIDToString(B.Guid()));
    EXPECT_EQ(A.AlertType(), B.AlertType());
    EXPECT_EQ(A.ToString(), B.ToString());
    EXPECT_EQ(A.SendMail().Target(), B.SendMail().Target());
    EXPECT_EQ(A.SendMail().Enabled(), B.SendMail().Enabled());
  }
  // Writing the copy back must give the same text byte for byte, so a read followed by a write
  // changes nothing.
  EXPECT_EQ(Copy.AsJson(), Json);
}

TEST(GuiManagedListTest, FailuresKeepWhatTheRulesSay) {
  TManagedList Good(CreateManagedItem<TAlertItem>);
  Good.Add(Rule(atDownload, 50, ""));
  const std::string One = Good.AsJson(); // "[{...}]"
  // Strips the outer brackets of "[{...}]", leaving the text of one object for building the cases.
  const std::string First = One.substr(1, One.size() - 2);
  struct TCase {
    const char *Name;
    std::string Json;
    int ItemsLeft;
  };
  // In every case the two rules added beforehand are gone. One item is left only where the first
  // element was read before a later element failed.
  const TCase Cases[] = {
      {"not JSON", "[{", 0},
      {"an object, not an array", First, 0},
      {"a string", "\"[]\"", 0},
      {"element not an object", "[" + First + ", 7, " + First + "]", 1},
      {"element the item cannot read", "[" + First + ", {\"guid\": \"nope\"}]", 1},
      {"first element without guid", "[{\"type\": 1}, " + First + "]", 0},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TManagedList List(CreateManagedItem<TAlertItem>);
    List.Add(Rule(atUpload, 1, ""));
    List.Add(Rule(atUpload, 2, ""));
    EXPECT_THROW(List.SetAsJson(Case.Json), EConvertError);
    ASSERT_EQ(List.Count(), Case.ItemsLeft);
    if (Case.ItemsLeft > 0) {
      // The one item kept is the first element of the text, known by its GUID.
      EXPECT_EQ(GUIDToString(List[0]->Guid()), GUIDToString(Good[0]->Guid()));
    }
  }
}

TEST(GuiManagedListTest, IndexesOutOfRangeRaise) {
  TManagedList List(CreateManagedItem<TAlertItem>);
  List.Add(Rule(atUpload, 1, ""));
  // Both an index past the end and a negative index raise EListError.
  EXPECT_THROW(List[1], EListError);
  EXPECT_THROW(List.Delete(-1), EListError);
  List.Delete(0);
  EXPECT_EQ(List.Count(), 0);
}
