/*
 * Builds reply documents as a service writes them. CommandReply lets a payload callback write the
 * elements, then sets the command, status and message and finishes the document. The session
 * set-up helpers fill that payload with the version, the node name and a settings node.
 */
#include "support/CommandReplies.h"

std::string CommandReply(TXMLCommand Command, const std::function<void(TCommandWriter &)> &Payload,
                         bool Status, const std::string &Message) {
  std::string Stream;
  TCommandWriter Writer(Stream);
  Writer.NewDocument();
  // Payload is called without a check, so it must not be an empty std::function, which would throw
  // std::bad_function_call.
  Payload(Writer);
  Writer.SetCommand(Command);
  Writer.SetStatus(Status);
  Writer.SetMessage(Message);
  Writer.Finish();
  return Stream;
}

void WriteSessionSetup(TCommandWriter &Writer, const std::string &Version,
                       const std::string &NodeName, const TSessionSettings &Settings) {
  Writer.WriteString("version", Version);
  Writer.WriteString("nodename", NodeName);
  // The scope is opened before OpenNode, so that when it ends the root is current again, as the
  // header promises.
  TNodeScope Scope(Writer);
  Writer.OpenNode("settings");
  Writer.WriteBoolean("speed", Settings.Speed);
  Writer.WriteInteger("ping", Settings.Ping);
  Writer.WriteBoolean("uptime", Settings.Uptime);
  Writer.WriteInteger("interval", Settings.Interval);
}

std::string SessionSetupReply(const std::string &Version, const std::string &NodeName,
                              const TSessionSettings &Settings) {
  return CommandReply(TXMLCommand::XmlSessionSetup, [&](TCommandWriter &Writer) {
    WriteSessionSetup(Writer, Version, NodeName, Settings);
  });
}
