#include "GUI/Connect.h"

#include "Common/SysUtils.h"
#include "GUI/Error.h"
#include "GUI/FindServers.h"
#include "GUI/Images.h"
#include "GUI/Types.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QVBoxLayout>

void THostComboBox::showPopup() {
  if (OnDropDown)
    OnDropDown();
  else
    ShowList();
}

TfmConnect::TfmConnect(QWidget *Owner) : TfmBaseDialogInput(Owner), Discover(FindServers) {
  setWindowTitle("Connect");
  lbWelcome = new QLabel("You can connect to Tarvole installed on another computer.", this);
  lbWelcome->setWordWrap(true);
  imConnectIcon = new QLabel(this);
  imConnectIcon->setFixedSize(38, 38);
  imConnectIcon->setPixmap(QPixmap::fromImage(DrawImage(imBall, 38))); // the toolbar's "ball"
  auto *Top = new QHBoxLayout;
  Top->addWidget(imConnectIcon, 0, Qt::AlignTop);
  Top->addWidget(lbWelcome, 1);

  gbLoginInfo = new QGroupBox(this);
  lbHostName = new QLabel("Connect to computer", gbLoginInfo);
  cmbHostName = new THostComboBox(gbLoginInfo);
  cmbHostName->setEditable(true);
  cmbHostName->setMaxVisibleItems(20);
  cmbHostName->setInsertPolicy(QComboBox::NoInsert);
  cmbHostName->setMinimumWidth(260);
  cmbHostName->OnDropDown = [this] { cmbHostNameDropDown(); };
  auto *lbPassword = new QLabel("Password", gbLoginInfo);
  lePassword = new QLineEdit(gbLoginInfo);
  lePassword->setEchoMode(QLineEdit::Password);
  lePassword->setStyleSheet("lineedit-password-character: 9679"); // "●"
  lbHostName->setBuddy(cmbHostName);
  lbPassword->setBuddy(lePassword);
  auto *Login = new QVBoxLayout(gbLoginInfo);
  for (QWidget *W : std::initializer_list<QWidget *>{lbHostName, cmbHostName, lbPassword, lePassword})
    Login->addWidget(W);

  Content()->addLayout(Top);
  Content()->addWidget(gbLoginInfo);
  cmbHostName->setFocus();
}

TfmConnect::~TfmConnect() {
  if (FSearch.joinable()) {
    FSearch.join();
    QApplication::restoreOverrideCursor();
  }
}

void TfmConnect::cmbHostNameDropDown() {
  if (FSearch.joinable())
    return; // the list opens when the search running now ends
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QStringList Known;
  for (int I = 0; I < cmbHostName->count(); ++I)
    Known.append(cmbHostName->itemText(I));
  FFound.clear();
  FError.clear();
  FSearch = std::thread([this, Known, Search = Discover] {
    try {
      FFound = Search(Known);
    } catch (const std::exception &E) {
      FError = E.what();
    }
    // Queued by name, so that nothing made on this thread travels with the
    // call: only the join in SearchDone orders the results, in a way
    // ThreadSanitizer sees too (Qt's queue lock it cannot see). Dropped if
    // the dialog is gone by then.
    QMetaObject::invokeMethod(this, "SearchDone", Qt::QueuedConnection);
  });
}

void TfmConnect::SearchDone() {
  FSearch.join();
  QApplication::restoreOverrideCursor();
  if (!FError.empty()) {
    TDialogMessage::Error(FError);
    return;
  }
  // The search gave only names not listed yet: they go in at once.
  QStringList Names;
  Names.reserve(static_cast<int>(FFound.size()));
  for (const TFoundServer &Server : FFound) {
    Names.append(Server.Name);
    FAddresses.insert(Server.Name.toCaseFolded(), Server.Address);
  }
  FFound.clear();
  // The first name added to an empty list would become the current item and
  // replace the text typed into the box; the names are offered, not chosen.
  const int Current = cmbHostName->currentIndex();
  const QString Typed = cmbHostName->currentText();
  cmbHostName->addItems(Names);
  if (cmbHostName->currentIndex() != Current) {
    cmbHostName->setCurrentIndex(Current);
    cmbHostName->setEditText(Typed);
  }
  cmbHostName->ShowList();
}

std::string TfmConnect::FoundAddress() const {
  return FAddresses.value(cmbHostName->currentText().toCaseFolded());
}

bool TfmConnect::IsValidHostText(const QString &Text) {
  std::string S = Text.toStdString();
  if (TValidator::IsValidIPv6Addr(S))
    S = "[" + S + "]";
  if (const auto Colon = S.rfind(':'); Colon != std::string::npos) {
    int Port = 0;
    if (TryStrToInt(S.substr(Colon + 1), Port) && Port >= 1 && Port <= 65535)
      S.erase(Colon);
  }
  if (S.size() >= 2 && S.front() == '[' && S.back() == ']')
    S = S.substr(1, S.size() - 2);
  return TValidator::IsValidHostName(S) || TValidator::IsValidIPv4Addr(S) ||
         TValidator::IsValidIPv6Addr(S);
}

void TfmConnect::ValidateInput() {
  TfmBaseDialogInput::ValidateInput();
  if (!IsValidHostText(cmbHostName->currentText()))
    RaiseInputError(cmbHostName, "Not a valid host name or IP address");
}
