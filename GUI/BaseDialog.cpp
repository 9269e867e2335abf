/*
 * Sets up the base dialog: a vertical layout with 10-pixel margins that fixes the size, and no
 * grip.
 */
#include "GUI/BaseDialog.h"

#include <QVBoxLayout>

TfmBaseDialog::TfmBaseDialog(QWidget *Owner)
    : QDialog(Owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), FLayout(new QVBoxLayout(this)) {
  FLayout->setContentsMargins(10, 10, 10, 10);
  FLayout->setSizeConstraint(QLayout::SetFixedSize);
  setSizeGripEnabled(false);
}
