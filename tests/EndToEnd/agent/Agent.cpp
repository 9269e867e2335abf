// The end-to-end agent: a Qt plugin that the console program loads at
// start-up because its environment names it (QT_QPA_GENERIC_PLUGINS). When
// the program's event loop runs, it greets the test on the socket that the
// test gave the program (TRV_E2E_AGENT_FD), runs the session's case named
// by TRV_E2E_CASE with GoogleTest, and reports how that went. A case that
// passes ends the program as a user does; after a failure the agent ends it.
//
// The program is linked to export its symbols, so the cases use the
// console's own classes and data.
#include "EndToEnd/agent/Agent.h"

#include "GUI/MainWindow.h"

#include <QApplication>
#include <QGenericPlugin>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

int Channel = -1;
TAgentMessage Kept;

void RunSession() {
  const char *Fd = std::getenv("TRV_E2E_AGENT_FD");
  const char *Case = std::getenv("TRV_E2E_CASE");
  if (Fd == nullptr || Case == nullptr) {
    std::fprintf(stderr, "end-to-end agent: no channel or case in the environment\n");
    QApplication::exit(2);
    return;
  }
  Channel = std::atoi(Fd);
  int Result = 1;
  try {
    AskTest({"hello"});
    std::string Name = "TrvGUI";
    std::string Filter = std::string("--gtest_filter=Console.") + Case;
    char *Argv[] = {Name.data(), Filter.data(), nullptr};
    int Argc = 2;
    testing::InitGoogleTest(&Argc, Argv);
    Result = RUN_ALL_TESTS();
    TAgentMessage Done = {"done", std::to_string(Result)};
    Done.insert(Done.end(), Kept.begin(), Kept.end());
    AskTest(Done);
  } catch (const std::exception &E) {
    std::fprintf(stderr, "end-to-end agent: %s\n", E.what());
    Result = 1;
  }
  TfmTarvole *Window = ProgramMainWindow();
  if (Result != 0 || (Window != nullptr && Window->isVisible()))
    QApplication::exit(Result == 0 ? 0 : 1);
}

} // namespace

TfmTarvole *ProgramMainWindow() {
  for (QWidget *Widget : QApplication::topLevelWidgets())
    if (auto *Window = qobject_cast<TfmTarvole *>(Widget))
      return Window;
  return nullptr;
}

TAgentMessage AskTest(const TAgentMessage &Request) {
  SendAgentMessage(Channel, Request);
  TAgentMessage Reply;
  if (!ReceiveAgentMessage(Channel, Reply) || Reply.empty())
    throw std::runtime_error("the test closed the agent's channel");
  if (Reply[0] != "ok")
    throw std::runtime_error("the test refused \"" + Request[0] +
                             "\": " + (Reply.size() > 1 ? Reply[1] : std::string()));
  Reply.erase(Reply.begin());
  return Reply;
}

std::vector<std::vector<std::string>> ServiceRows(const std::string &Service,
                                                  const std::string &SQL, int Columns) {
  const TAgentMessage Fields = AskTest({"rows", Service, std::to_string(Columns), SQL});
  std::vector<std::vector<std::string>> Rows;
  for (size_t I = 0; I + Columns <= Fields.size(); I += Columns)
    Rows.emplace_back(Fields.begin() + static_cast<ptrdiff_t>(I),
                      Fields.begin() + static_cast<ptrdiff_t>(I + Columns));
  return Rows;
}

int64_t ServiceInt(const std::string &Service, const std::string &SQL) {
  const auto Rows = ServiceRows(Service, SQL, 1);
  return Rows.empty() || Rows[0][0].empty() ? 0 : std::stoll(Rows[0][0]);
}

void KeepForTest(const std::string &Text) { Kept.push_back(Text); }

class TEndToEndAgent : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "agent.json")

public:
  QObject *create(const QString &, const QString &) override {
    auto *Agent = new QObject;
    QTimer::singleShot(0, Agent, &RunSession);
    return Agent;
  }
};

#include "Agent.moc"
