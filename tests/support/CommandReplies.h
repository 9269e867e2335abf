#pragma once
// Reply documents as a service writes them, for the peers of tests and
// benchmarks that stand in for one.

#include <functional>
#include <string>

#include "Common/XMLWriter.h"

// A reply document of Command holding what Payload writes, with the status
// and message given.
std::string CommandReply(TXMLCommand Command, const std::function<void(TCommandWriter &)> &Payload,
                         bool Status = true, const std::string &Message = std::string());

// The settings a session set-up reply carries.
struct TSessionSettings {
  bool Speed = false;
  int Ping = 10;
  bool Uptime = true;
  int Interval = 30;
};

// Writes a session set-up reply's payload into Writer: the version, the
// computer's name and the settings; the root is current again afterwards.
void WriteSessionSetup(TCommandWriter &Writer, const std::string &Version,
                       const std::string &NodeName, const TSessionSettings &Settings = {});

// A whole session set-up reply.
std::string SessionSetupReply(const std::string &Version, const std::string &NodeName,
                              const TSessionSettings &Settings = {});
