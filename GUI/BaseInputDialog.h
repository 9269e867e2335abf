#pragma once
// Module GUI.Base.Input.Dialog: a dialog whose OK checks the input first.
//
// OK runs ValidateInput. When it raises EInputError (RaiseInputError has
// focused the offending control), the error box says "Incorrect input: %s"
// with the reason and the dialog stays open; pressing OK again checks again.
// Another error is shown as it is and the dialog closes as confirmed, as
// after a passed check; a silent abort closes it without a word. Cancel,
// Escape and the window's close button close it as cancelled without a
// check.
//
// The OK/Cancel frame is made before the subclass's controls, but Tab goes
// through the controls first and then OK and Cancel, and the first control
// that takes the focus has it when the dialog opens (unless the subclass
// focused another one).

#include "GUI/BaseDialog.h"

class QVBoxLayout;
class TfmModalCtlWide;

class TfmBaseDialogInput : public TfmBaseDialog {
public:
  explicit TfmBaseDialogInput(QWidget *Owner);

  TfmModalCtlWide *fmModalCtlWide;

protected:
  // Raises EInputError (through RaiseInputError) when the input is not
  // acceptable. This one accepts everything; overrides call it first.
  virtual void ValidateInput() {}
  // Where subclasses put their controls: above the OK/Cancel frame.
  QVBoxLayout *Content() const { return FContent; }
  // Puts OK and Cancel after the subclass's controls in the tab order, so
  // that the dialog opens with its first input focused.
  void showEvent(QShowEvent *Event) override;

private:
  void FrameModalCtlWidebtnOKClick();

  QVBoxLayout *FContent;
};
