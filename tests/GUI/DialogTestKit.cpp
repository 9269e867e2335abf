/*
 * Answers the next modal message box from the event loop. AnswerNextBox shares one TAnsweredBox
 * with PollForBox, which runs at once and then every 10 ms until a QMessageBox is the active modal
 * widget. It then records what the box shows, clicks Button, and hands a box still open to
 * ModalAnswerDetail::Watch.
 */
#include "DialogTestKit.h"

#include "GUI/Types.h"
#include "ModalAnswer.h"

#include <QPushButton>
#include <QTimer>

namespace {

void PollForBox(const std::shared_ptr<TAnsweredBox> &Seen, QMessageBox::StandardButton Button,
                int Polls) {
  QTimer::singleShot(Polls == 0 ? 0 : 10, [Seen, Button, Polls] {
    // Polls counts the retries after the first immediate try, so the cap of 1000 at 10 ms each
    // gives up after about ten seconds; clearing Armed stops the polling sooner.
    if (!Seen->Armed || Polls > 1000)
      return;
    auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (Box == nullptr) {
      PollForBox(Seen, Button, Polls + 1);
      return;
    }
    Seen->Seen = true;
    Seen->Armed = false;
    Seen->Title = Box->windowTitle();
    Seen->Text = Box->text();
    Seen->Icon = Box->icon();
    Seen->Buttons = Box->standardButtons();
    Seen->ShownFlag = TDialogMessage::IsDialogShown();
    Seen->Modal = Box->windowModality() == Qt::ApplicationModal;
    const QPointer<QWidget> Guard(Box);
    Box->button(Button)->click();
    if (Guard != nullptr)
      ModalAnswerDetail::Watch(Guard);
  });
}

} // namespace

std::shared_ptr<TAnsweredBox> AnswerNextBox(QMessageBox::StandardButton Button) {
  auto Seen = std::make_shared<TAnsweredBox>();
  PollForBox(Seen, Button, 0);
  return Seen;
}

void AnswerNextBox(const std::shared_ptr<TAnsweredBox> &Seen, QMessageBox::StandardButton Button) {
  PollForBox(Seen, Button, 0);
}
