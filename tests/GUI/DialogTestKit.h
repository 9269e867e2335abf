#pragma once
// Helpers for console tests that drive dialogs: answering the modal boxes
// that TDialogMessage opens, from the event loop of the box itself; and
// Qt texts in GoogleTest's messages.

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <memory>
#include <ostream>

// GoogleTest prints a QString as its text.
inline void PrintTo(const QString &Text, std::ostream *Out) { *Out << '"' << Text.toStdString() << '"'; }

// What the last answered box showed.
struct TAnsweredBox {
  bool Seen = false;
  QString Title, Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons Buttons;
  bool ShownFlag = false; // TDialogMessage::IsDialogShown() while it was open
  bool Modal = false;     // application-modal
  bool Armed = true;      // clear it to stop waiting for a box
};

// Answers the next modal message box with Button once it is open and notes
// what it showed. Polls from the event loop until a box is there, so it is
// armed before the call that opens the box; the poll ends with the answer,
// when Armed is cleared, or after ten seconds. A box still open after its
// answer fails the test and is closed (the watchdog of ModalAnswer.h).
std::shared_ptr<TAnsweredBox> AnswerNextBox(QMessageBox::StandardButton Button = QMessageBox::Ok);
// The same into Seen, made beforehand: for an answer armed later, from
// within the answer of another window, that the caller reads.
void AnswerNextBox(const std::shared_ptr<TAnsweredBox> &Seen,
                   QMessageBox::StandardButton Button = QMessageBox::Ok);
