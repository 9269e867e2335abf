// The console's worker-thread base: an error that ends a worker is shown in
// an error box on the UI thread.
#include "GUI/WaitableThread.h"
#include "ModalAnswer.h"
#include "ServiceThreadBase.h"

#include <QApplication>
#include <QMessageBox>
#include <gtest/gtest.h>

namespace {

class TFailingWorker : public TWaitableThread {
public:
  TFailingWorker() : TWaitableThread(false) {}

protected:
  void ProtectedExecute() override { throw EStreamError("Node \"x\" is not found"); }
};

} // namespace

TEST(GuiWaitableThread, AnEscapingErrorIsShownInAnErrorBox) {
  auto Worker = NewThread<TFailingWorker>();
  Worker->WaitFor(); // the worker does not wait for the box
  QString Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  // Answers the box from inside its own event loop.
  WhenModal<QMessageBox>([&](QMessageBox *Box) {
    Text = Box->text();
    Icon = Box->icon();
    Box->accept();
  });
  ServeUntil([&] { return !Text.isEmpty(); }, 10000);
  QCoreApplication::processEvents();
  EXPECT_EQ(Text.toStdString(), "Node \"x\" is not found");
  EXPECT_EQ(Icon, QMessageBox::Critical);
}

// The service's base of the same name lives in the same program (this one
// links the service's library for its database fixture): each class keeps a
// type and a HandleError of its own, where two classes of one linker name
// would clash at link time or one would silently stand for the other.
TEST(GuiWaitableThread, TheServicesBaseOfTheSameNameIsADistinctType) {
  const std::type_info &Service = ServiceWaitableThreadType();
  EXPECT_NE(typeid(TWaitableThread), Service);
  EXPECT_STRNE(typeid(TWaitableThread).name(), Service.name());
}
