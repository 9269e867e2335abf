#pragma once
// Transfers over libcurl (the speed test, alert mail) run in a short-lived
// child process: the service's own program, started again for the one
// transfer. libcurl, every library it links (among them OpenSSL's libcrypto,
// which can never be unloaded once mapped, Kerberos, LDAP, RTMP and SSH) and
// the heap they fill live and end with the child, so the service maps none
// of them between transfers however many it has made.
//
// The child has the service's user, namespace and standard error. It asks
// the system to end it when the service ends, and drops every capability
// the service holds (a transfer needs none); when it cannot, it ends at once
// with the reason, before it makes its transfer. It reads its request from
// its standard input and writes its reports to its standard output
// (Core/TransferFrame.h), and a beat once a second besides. It measures on
// its own sockets, so what it reports is what crossed the line.
//
// The child talks to peers on the network, so the service takes it for a
// stranger: it bounds the size and shape of each message and the time the
// child may take and stay silent, kills a child that goes past any bound,
// and fails the transfer then with a text of its own.

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "Common/SysUtils.h"

// Writes one report of the child to the service; in the service, takes one.
using TTransferReport = std::function<void(const nlohmann::json &Report)>;

// Raised by the service's report handler for a report that its transfer
// never writes (a field missing or of another type, reports out of order);
// the transfer then fails as for any message of the wrong shape.
TRV_EXCEPTION_CLASS(EUnexpectedReport, Exception);

// What a transfer process may take beyond its transfers: its start (the
// program and libcurl loaded on a loaded machine) and its end. Callers add
// it to the limit they give RunTransferProcess.
constexpr int64_t TransferProcessMarginMs = 30000;

// Runs the transfer Kind (SpeedTransfer or SmtpTransfer) with Request in a
// child process and hands each report it writes to OnReport, on the calling
// thread, as it comes. Aborted is asked at least ten times a second, on
// every wait for the child; when it says true the child is killed and the
// call raises EAbort. The child is killed, and the call raises Exception
// with the service's own text, when it runs for more than LimitMs, sends
// nothing for the silence bound of TransferBounds() (or does not end that
// long after closing its connection), or sends a message that is too long,
// malformed or unexpected (not an object, an "error" that is no text, a
// report OnReport refuses with EUnexpectedReport or a JSON type error).
// Raises Exception as well when the child cannot be started or fails: with
// the text of the exception that ended the transfer in the child, or with
// how the child ended. The child is gone when the call returns.
void RunTransferProcess(const char *Kind, const nlohmann::json &Request, int64_t LimitMs,
                        const TTransferReport &OnReport, const std::function<bool()> &Aborted);

// The program that transfer processes run: empty (the default) for the
// service's own. Tests name a stand-in child here, to see what the service
// makes of messages that its own program never sends. Set it while no
// transfer runs.
void SetTransferProgram(std::string Program);
