#pragma once
// The peer of the console's reply benchmarks: the answers of a service to
// the session set-up, the status and the summary requests, and the given
// data reply to XmlGetPeriodData, for a TLoopbackPeer on loopback, with the
// UI thread's helpers (UiThread.h). Header only: each benchmark is one
// program.

#include <functional>
#include <string>

#include "Common/Types.h"
#include "Common/XMLWriter.h"
#include "UiThread.h"
#include "support/CommandReplies.h"

#include "../tests/GUI/LoopbackPeer.h"

// Answers a console's requests as a service with speed tests off would,
// giving Data to the period data request: with its length announced, or,
// Unannounced, as bytes up to the close of the connection.
class TReplyAnswers {
public:
  explicit TReplyAnswers(std::string Data, bool Unannounced = false)
      : FData(std::move(Data)), FUnannounced(Unannounced) {}

  const std::string &Data() const { return FData; }

  TPeerAnswer operator()(const TPeerRequest &Request) const {
    const auto Asks = [&](TXMLCommand Command) {
      return Request.Body.find(std::string("<command>") + XMLCommandName(Command) + "<") !=
             std::string::npos;
    };
    const std::string &Body = Asks(TXMLCommand::XmlSessionSetup)    ? FSession
                              : Asks(TXMLCommand::XmlGetPeriodData) ? FData
                              : Asks(TXMLCommand::XmlGetStatus)     ? FStatus
                                                                    : FInfo;
    if (FUnannounced && &Body == &FData)
      return {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + Body, true};
    return HttpAnswer(200, "OK", Body);
  }

private:
  std::string FData;
  bool FUnannounced;
  std::string FSession = SessionSetupReply(GetAppVersion(), "BENCH");
  std::string FStatus = CommandReply(TXMLCommand::XmlGetStatus, [](TCommandWriter &Writer) {
    TNodeScope Speed(Writer);
    Writer.OpenNode("speed");
    Writer.WriteInteger("state", 0);
    Writer.WriteInteger("next", 0);
  });
  std::string FInfo = CommandReply(TXMLCommand::XmlGetPeriodInfo, [](TCommandWriter &) {});
};
