#pragma once
// Module GUI.Frame.ModalCtl.Wide: the OK/Cancel pair at the foot of a
// dialog: "OK" at the left as the default button (Enter), "Cancel" 12
// pixels to its right; each 75 by 25 pixels at least. The dialog that holds
// the frame decides what the buttons do.

#include <QWidget>

class QPushButton;

class TfmModalCtlWide : public QWidget {
public:
  explicit TfmModalCtlWide(QWidget *Parent);

  QPushButton *btnOK;
  QPushButton *btnCancel;
};
