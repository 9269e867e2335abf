#pragma once
// A main window for tests against real services: shown, its timer off (the
// tests call Tick), its settings in a folder of its own; with helpers that
// add and connect rows, wait for a device's state, read the list's texts
// and click rows and headers.
#include "GUI/MainWindow.h"

#include "ModalAnswer.h"
#include "support/TempDir.h"

#include <string>
#include <vector>

#include <QApplication>
#include <QHeaderView>
#include <QSettings>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

// The settings of each test in a folder of its own.
class TSettingsFolder {
public:
  TSettingsFolder() {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(FDir.Path()));
  }
  const TTempDir &Dir() const { return FDir; }

private:
  TTempDir FDir;
};

// A shown window without its timer.
struct TWindow {
  TSettingsFolder Settings;
  TfmTarvole Window{nullptr, false};

  TWindow() {
    Window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&Window, 60000));
  }
  ~TWindow() {
    // No box may stay open for the next test.
    while (QWidget *Modal = QApplication::activeModalWidget())
      Modal->close();
  }

  PDeviceNode Add(const std::string &Host, const std::string &Password,
                  const std::string &Nick = "") {
    PDeviceNode Node = Window.AddDeviceNode(Host, Nick, Password);
    Window.ConnectDevice(Node);
    return Node;
  }
  bool WaitState(PDeviceNode Node, TDeviceState State, int Ms = 15000) {
    return ServeUntil([&] { return Node->Device->State() == State; }, Ms);
  }
  // The texts of column Column as the list shows them, top to bottom.
  std::vector<std::string> Column(int Column) {
    std::vector<std::string> Texts;
    QAbstractItemModel *Model = Window.stMainView->model();
    for (int Row = 0; Row < Model->rowCount(); ++Row)
      Texts.push_back(Model->index(Row, Column).data().toString().toStdString());
    return Texts;
  }
  QPoint RowCenter(PDeviceNode Node) {
    return Window.stMainView->visualRect(Window.NodeIndex(Node)).center();
  }
  void Click(PDeviceNode Node, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
    QTest::mouseClick(Window.stMainView->viewport(), Qt::LeftButton, Modifiers, RowCenter(Node));
  }
  // A widget's double click in Qt Test is the second click alone; the
  // first comes before it.
  void DoubleClick(PDeviceNode Node) {
    Click(Node);
    QTest::mouseDClick(W().stMainView->viewport(), Qt::LeftButton, Qt::NoModifier, RowCenter(Node));
  }
  TfmTarvole &W() { return Window; }
  void ClickHeader(int Column) {
    QHeaderView *Header = Window.stMainView->header();
    const int X = Header->sectionViewportPosition(Column) + Header->sectionSize(Column) / 2;
    QTest::mouseClick(Header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(X, Header->height() / 2));
  }
};
