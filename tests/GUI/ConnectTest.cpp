// The connect dialog: the host-text rule, OK refusing a bad host, and the
// host list filled from a search when it opens.
#include "GUI/Connect.h"
#include "GUI/ModalCtlWide.h"

#include "Common/SysUtils.h"

#include "DialogTestKit.h"
#include "ModalAnswer.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <QAbstractItemView>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

// Each case pairs a host text with whether IsValidHostText accepts it; a port must be all digits
// from 1 to 65535, while a colon-rich text such as "fd00::7:8703" is judged whole as an IPv6
// address rather than split into host and port.
TEST(GuiConnectTest, HostTextRule) {
  const std::pair<const char *, bool> Cases[] = {
      {"lab-host", true},
      {"lab-host:8703", true},
      {"lab-host:1", true},
      {"lab-host:65535", true},
      {"10.0.0.7", true},
      {"10.0.0.7:8703", true},
      {"fd00::7", true},
      {"::1", true},
      {"[fd00::7]", true},
      {"[fd00::7]:8703", true},
      {"fd00::7:8703", true}, // an IPv6 address as it stands
      {"", false},
      {"lab-host:0", false},
      {"lab-host:65536", false},
      {"10.0.0.7:0", false},
      {"10.0.0.7:99999", false},
      {"lab-host:", false},
      {"lab-host:http", false},
      {"lab host", false},
      {"lab_host", false},
      {"-lab", false},
      {"[fd00::7]:0", false},
      {"[lab-host]", true}, // the brackets go whatever they hold
      {"[", false},
      {"[]", false},
  };
  // The text is quoted in the failure message so that the empty case shows up as "" rather than as
  // nothing.
  for (const auto &[Text, Accepted] : Cases)
    EXPECT_EQ(TfmConnect::IsValidHostText(Text), Accepted) << '"' << Text << '"';
}

TEST(GuiConnectTest, OkRefusesABadHostAndKeepsTheDialogOpen) {
  // Each refused host gets a fresh dialog: empty, port zero, an underscore and a port just above
  // 65535.
  for (const char *Host : {"", "lab-host:0", "lab_host", "10.0.0.7:65536"}) {
    SCOPED_TRACE(Host);
    TfmConnect Dialog(nullptr);
    Dialog.show();
    Dialog.cmbHostName->setEditText(Host);
    Dialog.lePassword->setText("secret");
    Dialog.lePassword->setFocus();
    // The box handler is set up before the click because the message appears during it; clearing
    // Armed afterwards ends its watch before the next case.
    auto Box = AnswerNextBox();
    Dialog.fmModalCtlWide->btnOK->click();
    Box->Armed = false;
    ASSERT_TRUE(Box->Seen);
    EXPECT_EQ(Box->Text, "Incorrect input: Not a valid host name or IP address");
    EXPECT_TRUE(Dialog.isVisible());
    // After the refusal, focus must be back on the host field so that the text can be corrected in
    // place.
    QWidget *Focused = Dialog.focusWidget(); // the combo box, or its edit
    EXPECT_TRUE(Focused == Dialog.cmbHostName || Focused == Dialog.cmbHostName->lineEdit());
    EXPECT_EQ(Dialog.cmbHostName->currentText(), Host);
  }
  // After the refusals, a bracketed IPv6 host with a port passes and closes the dialog with
  // Accepted.
  TfmConnect Dialog(nullptr);
  EXPECT_EQ(Dialog.windowTitle(), "Connect");
  Dialog.show();
  Dialog.cmbHostName->setEditText("[fd00::7]:8703");
  Dialog.fmModalCtlWide->btnOK->click();
  EXPECT_EQ(Dialog.result(), QDialog::Accepted);
  EXPECT_EQ(Dialog.cmbHostName->currentText(), "[fd00::7]:8703"); // kept as typed
}

// Discover is handed the names already listed; the two it returns are appended after BETA in the
// order returned, and the search runs once per popup.
TEST(GuiConnectTest, OpeningTheListAddsTheNamesFoundThatAreNotListedYet) {
  TfmConnect Dialog(nullptr);
  Dialog.cmbHostName->addItem("BETA");
  std::atomic<int> Searches{0};
  Dialog.Discover = [&](const QStringList &Known) {
    ++Searches;
    EXPECT_EQ(Known, QStringList{"BETA"});
    return std::vector<TFoundServer>{{"alpha", "192.0.2.7"}, {"gamma", "192.0.2.9"}};
  };
  Dialog.show();
  Dialog.cmbHostName->showPopup();
  // The busy cursor is already set when showPopup returns; ServeUntil then runs events until
  // Searching() turns false.
  EXPECT_NE(QApplication::overrideCursor(), nullptr); // busy while it searches
  ASSERT_TRUE(ServeUntil([&] { return !Dialog.Searching(); }));
  // One more pass delivers the queued results to the combo box before its items are counted.
  QApplication::processEvents();
  EXPECT_EQ(Searches, 1);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  ASSERT_EQ(Dialog.cmbHostName->count(), 3);
  EXPECT_EQ(Dialog.cmbHostName->itemText(0), "BETA");
  EXPECT_EQ(Dialog.cmbHostName->itemText(1), "alpha");
  EXPECT_EQ(Dialog.cmbHostName->itemText(2), "gamma");
  EXPECT_TRUE(Dialog.cmbHostName->view()->isVisible());
  Dialog.cmbHostName->hidePopup();
  // The address a host text answered from, whichever way it is typed; none
  // for a name no search found.
  const std::pair<const char *, const char *> Addresses[] = {
      {"alpha", "192.0.2.7"}, {"GAMMA", "192.0.2.9"}, {"BETA", ""}, {"alpha:8703", ""}, {"", ""}};
  // FoundAddress matches the typed name without regard to case, so "GAMMA" gives gamma's address;
  // a listed name the search never found, or a found name with a port added, gives none.
  for (const auto &[Host, Address] : Addresses) {
    Dialog.cmbHostName->setEditText(Host);
    EXPECT_EQ(Dialog.FoundAddress(), Address) << Host;
  }
}

// A throwing Discover puts its message in a box, clears the busy cursor, leaves the one listed
// name in place and keeps the popup closed.
TEST(GuiConnectTest, ASearchErrorIsShownAndTheListKeepsWhatItHeld) {
  TfmConnect Dialog(nullptr);
  Dialog.cmbHostName->addItem("kept");
  Dialog.Discover = [](const QStringList &) -> std::vector<TFoundServer> {
    throw EOSError("Cannot find services: Network is unreachable");
  };
  Dialog.show();
  auto Box = AnswerNextBox();
  Dialog.cmbHostName->showPopup();
  // The wait ends when the box appears, not when Searching() turns false.
  ASSERT_TRUE(ServeUntil([&] { return Box->Seen; }));
  EXPECT_EQ(Box->Text, "Cannot find services: Network is unreachable");
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  ASSERT_EQ(Dialog.cmbHostName->count(), 1);
  EXPECT_FALSE(Dialog.cmbHostName->view()->isVisible());
}

// The search runs apart from the dialog: leaving the scope blocks until Discover returns, so Ended
// is already true afterwards, and the late result changes nothing.
TEST(GuiConnectTest, ClosingTheDialogDuringASearchWaitsForItAndDropsItsResult) {
  std::atomic<bool> Ended{false};
  {
    TfmConnect Dialog(nullptr);
    Dialog.Discover = [&](const QStringList &) {
      // The 300 ms sleep makes sure the search is still running when the dialog is destroyed.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Ended = true;
      return std::vector<TFoundServer>{{"late", "192.0.2.7"}};
    };
    Dialog.show();
    Dialog.cmbHostName->showPopup();
    ASSERT_TRUE(Dialog.Searching());
  }
  EXPECT_TRUE(Ended);
  QApplication::processEvents(); // the result's hand-over finds no dialog
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(GuiConnectTest, TheNamesFoundAreOfferedWithoutReplacingTheTypedHost) {
  // An empty list (where the first name added would become current) and
  // one that already holds a name.
  for (const bool Listed : {false, true}) {
    // Both cases check that names added by the search never make an item current over the typed
    // text.
    SCOPED_TRACE(Listed ? "list holds a name" : "empty list");
    TfmConnect Dialog(nullptr);
    if (Listed) {
      Dialog.cmbHostName->addItem("gamma");
      // An index of -1 leaves no listed name current, so only the text typed next is shown.
      Dialog.cmbHostName->setCurrentIndex(-1);
    }
    Dialog.Discover = [](const QStringList &) {
      return std::vector<TFoundServer>{{"alpha", "192.0.2.7"}, {"beta", "192.0.2.8"}};
    };
    Dialog.show();
    QTest::keyClicks(Dialog.cmbHostName, "fd78::11");
    Dialog.cmbHostName->showPopup();
    ASSERT_TRUE(ServeUntil([&] { return !Dialog.Searching(); }));
    QApplication::processEvents();
    ASSERT_TRUE(Dialog.cmbHostName->view()->isVisible());
    // The two found names, plus gamma when the list already held it.
    EXPECT_EQ(Dialog.cmbHostName->count(), Listed ? 3 : 2);
    EXPECT_EQ(Dialog.cmbHostName->currentIndex(), -1);
    EXPECT_EQ(Dialog.cmbHostName->currentText(), "fd78::11");
    // Escape closes the list and leaves the text as typed.
    QTest::keyClick(Dialog.cmbHostName->view(), Qt::Key_Escape);
    EXPECT_FALSE(Dialog.cmbHostName->view()->isVisible());
    EXPECT_EQ(Dialog.cmbHostName->currentText(), "fd78::11");
    EXPECT_TRUE(Dialog.isVisible());
    // OK takes the typed host.
    Dialog.fmModalCtlWide->btnOK->click();
    // OK accepts the typed IPv6 text, so the found names did not replace it at any step.
    EXPECT_EQ(Dialog.result(), QDialog::Accepted);
    EXPECT_EQ(Dialog.cmbHostName->currentText(), "fd78::11");
  }
}
