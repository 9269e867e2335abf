#include "GUI/BaseInputDialog.h"

#include "GUI/Error.h"
#include "GUI/ModalCtlWide.h"
#include "GUI/Types.h"

#include <QPushButton>
#include <QVBoxLayout>

TfmBaseDialogInput::TfmBaseDialogInput(QWidget *Owner)
    : TfmBaseDialog(Owner), fmModalCtlWide(new TfmModalCtlWide(this)), FContent(new QVBoxLayout) {
  FContent->setContentsMargins(0, 0, 0, 0);
  DialogLayout()->addLayout(FContent);
  DialogLayout()->addSpacing(8);
  DialogLayout()->addWidget(fmModalCtlWide, 0, Qt::AlignRight);
  connect(fmModalCtlWide->btnOK, &QPushButton::clicked, this,
          [this] { FrameModalCtlWidebtnOKClick(); });
  connect(fmModalCtlWide->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfmBaseDialogInput::showEvent(QShowEvent *Event) {
  // The focus chain runs in the order the widgets were made, the frame's
  // buttons first; they move behind the last widget that takes the focus
  // (behind the whole spin box or combo box when that is its inner edit).
  QWidget *Last = previousInFocusChain();
  while (Last != this && Last->focusPolicy() == Qt::NoFocus)
    Last = Last->previousInFocusChain();
  while (Last->focusProxy() && Last->focusProxy()->isAncestorOf(Last))
    Last = Last->focusProxy();
  if (Last != this && !fmModalCtlWide->isAncestorOf(Last)) {
    setTabOrder(Last, fmModalCtlWide->btnCancel);
    setTabOrder(Last, fmModalCtlWide->btnOK);
  }
  TfmBaseDialog::showEvent(Event);
}

void TfmBaseDialogInput::FrameModalCtlWidebtnOKClick() {
  try {
    ValidateInput();
  } catch (const EInputError &E) {
    TDialogMessage::Error("Incorrect input: %s", E.Message().c_str());
    return;
  } catch (const EAbort &) {
  } catch (const Exception &E) {
    TDialogMessage::Error(E.Message());
  } catch (const std::exception &E) {
    TDialogMessage::Error(E.what());
  }
  accept();
}
