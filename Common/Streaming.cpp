/*
 * Maps commands to and from their wire names. Checks that a finished document left no saved node
 * behind.
 */
#include "Common/Streaming.h"

#include "Common/SysUtils.h"

// The order must match TXMLCommand, because the enum value indexes this table.
const char *const XMLCommandNames[XMLCommandCount] = {
    "XmlInvalidCommand", "XmlSessionSetup", "XmlSetSettings", "XmlGetPeriodInfo",
    "XmlGetPeriodData",  "XmlGetAlerts",    "XmlSetAlerts",   "XmlTestAlert",
    "XmlGetStatus",      "XmlRunTest",      "XmlReset",
};

const char *XMLCommandName(TXMLCommand Command) {
  int Index = static_cast<int>(Command);
  Assert(Index < XMLCommandCount, __FILE__, __LINE__);
  return XMLCommandNames[Index];
}

TXMLCommand XMLCommandFromName(const std::string &Name) {
  // A linear search by exact text, so a name in other letter case falls back to XmlInvalidCommand.
  for (int I = 0; I < XMLCommandCount; ++I)
    if (Name == XMLCommandNames[I])
      return static_cast<TXMLCommand>(I);
  return TXMLCommand::XmlInvalidCommand;
}

// TXMLBaseIO

void TXMLBaseIO::Close() {
  if (SavedNodes() != 0)
    throw EStreamError("Non-empty XML stack");
}
