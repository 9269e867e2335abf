#pragma once
// Module GUI.Connect: the dialog that asks for the computer running a
// service and its password. The callers read cmbHostName's text (exactly as
// typed, port included) and lePassword's text; for a reconnection they fill
// both, disable cmbHostName and set the caption.
//
// Opening the host list looks for services on the local network first
// (FindServers) on a thread of the dialog's own, with the busy cursor; the
// list opens when the answers are in, with the names not yet listed added
// at once; none of them is chosen, so the text typed into the box stays.
// The UI stays responsive meanwhile; destroying the dialog waits for the
// search, which ends within about a second. The dialog keeps the address
// each name answered from, for a name that does not resolve (a computer
// name cut short in its answer).

#include "GUI/BaseInputDialog.h"
#include "GUI/FindServers.h"

#include <functional>
#include <thread>

#include <QComboBox>
#include <QHash>
#include <QStringList>

class QGroupBox;
class QLabel;
class QLineEdit;

// A combo box that reports that its list is about to open (the drop-down
// event); the receiver opens it with ShowList when it is ready.
class THostComboBox : public QComboBox {
public:
  using QComboBox::QComboBox;
  std::function<void()> OnDropDown;
  void showPopup() override;
  void ShowList() { QComboBox::showPopup(); }
};

class TfmConnect : public TfmBaseDialogInput {
  Q_OBJECT

public:
  explicit TfmConnect(QWidget *Owner);
  ~TfmConnect() override;

  QLabel *lbWelcome;
  QLabel *imConnectIcon;
  QGroupBox *gbLoginInfo;
  QLabel *lbHostName;
  THostComboBox *cmbHostName;
  QLineEdit *lePassword;

  // The host-text rule: a host name, an IPv4 address or an IPv6 address,
  // each optionally followed by ":" and a port from 1 to 65535 (an IPv6
  // address with a port in brackets, "[fd00::1]:8703"); an IPv6 address may
  // also stand in brackets without a port.
  static bool IsValidHostText(const QString &Text);

  // The search the drop-down runs, given the names listed so far;
  // FindServers unless a test puts another in place. It runs on the
  // dialog's search thread.
  std::function<std::vector<TFoundServer>(const QStringList &Known)> Discover;

  // The IPv4 address from which the service named by the host text
  // answered a search of this dialog (names compared without regard to
  // case); empty when no search found that name.
  std::string FoundAddress() const;

  // True while a search runs.
  bool Searching() const { return FSearch.joinable(); }

protected:
  // Refuses a host text that breaks the rule: "Not a valid host name or IP
  // address", with cmbHostName focused. The password is not checked.
  void ValidateInput() override;

private:
  void cmbHostNameDropDown();
  // Runs on the UI thread when the search has ended: joins the search
  // thread, then reads its results.
  Q_INVOKABLE void SearchDone();

  std::thread FSearch;
  // The search thread's results: written by it, read after its join.
  std::vector<TFoundServer> FFound;
  std::string FError;
  // The address of each name found, by its case-folded name; UI thread.
  QHash<QString, std::string> FAddresses;
};
