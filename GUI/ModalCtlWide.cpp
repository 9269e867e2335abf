/*
 * Builds a dialog's OK/Cancel button row in a margin-free horizontal layout, with OK as the
 * default button and a fixed size policy so that the row keeps its natural size.
 */
#include "GUI/ModalCtlWide.h"

#include <QHBoxLayout>
#include <QPushButton>

TfmModalCtlWide::TfmModalCtlWide(QWidget *Parent)
    : QWidget(Parent), btnOK(new QPushButton("OK", this)), btnCancel(new QPushButton("Cancel", this)) {
  auto *Layout = new QHBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(12);
  for (QPushButton *Button : {btnOK, btnCancel}) {
    Button->setMinimumSize(75, 25);
    Layout->addWidget(Button);
  }
  btnOK->setDefault(true);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}
