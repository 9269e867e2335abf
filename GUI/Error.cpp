#include "GUI/Error.h"

#include <QStackedWidget>
#include <QTabWidget>
#include <QWidget>

namespace {

bool CanFocus(const QWidget *Control) {
  return Control->isVisible() && Control->isEnabled() && Control->focusPolicy() != Qt::NoFocus;
}

} // namespace

void FocusInputControl(QWidget *Control) {
  if (Control == nullptr)
    return;
  if (!CanFocus(Control)) {
    // A tab widget's pages are the children of its stacked widget; show
    // every page between the control and its window, innermost first.
    for (QWidget *Child = Control, *Parent = Control->parentWidget(); Parent != nullptr;
         Child = Parent, Parent = Parent->parentWidget())
      if (auto *Stack = qobject_cast<QStackedWidget *>(Parent))
        if (auto *Tabs = qobject_cast<QTabWidget *>(Stack->parentWidget()))
          Tabs->setCurrentWidget(Child);
    if (!CanFocus(Control))
      return;
  }
  Control->setFocus(Qt::OtherFocusReason);
}

void RaiseInputError(QWidget *Control, const std::string &Message) {
  FocusInputControl(Control);
  throw EInputError(Message);
}
