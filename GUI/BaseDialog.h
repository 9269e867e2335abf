#pragma once
// Module GUI.Base.Dialog: the base of the console's dialogs: a fixed-size
// dialog (it sizes itself to its content and cannot be resized) with a
// 10-pixel border inside the frame, centred on its owner.

#include <QDialog>

class QVBoxLayout;

class TfmBaseDialog : public QDialog {
public:
  explicit TfmBaseDialog(QWidget *Owner);

protected:
  // The dialog's layout, top to bottom; subclasses add their content.
  QVBoxLayout *DialogLayout() const { return FLayout; }

private:
  QVBoxLayout *FLayout;
};
