#pragma once
// Transfers over libcurl (the speed test, alert mail) run in a short-lived
// child process: the service's own program, started again for the one
// transfer. libcurl, every library it links (among them OpenSSL's libcrypto,
// which can never be unloaded once mapped, Kerberos, LDAP, RTMP and SSH) and
// the heap they fill live and end with the child, so the service maps none
// of them between transfers however many it has made.
//
// The child has the service's user, namespace and standard error, and drops
// every capability the service holds (a transfer needs none). It reads
// its request from its standard input and writes its reports to its standard
// output, each a JSON value in CBOR with its length before it (CBOR carries
// any bytes in a text, as a mail's may be). It measures on its own sockets,
// so what it reports is what crossed the line.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

// Writes one report of the child to the service.
using TTransferReport = std::function<void(const nlohmann::json &Report)>;

// Runs the transfer Kind (SpeedTransfer or SmtpTransfer) with Request in a
// child process and hands each report it writes to OnReport, on the calling
// thread, as it comes. Aborted is asked at least ten times a second; when it
// says true the child is killed and the call raises EAbort. Raises Exception
// when the child cannot be started or fails: with the text of the exception
// that ended the transfer in the child, or with how the child ended.
void RunTransferProcess(const char *Kind, const nlohmann::json &Request,
                        const TTransferReport &OnReport, const std::function<bool()> &Aborted);

// The program that transfer processes run: empty (the default) for the
// service's own. Tests name a stand-in child here, to see what the service
// makes of messages that its own program never sends. Set it while no
// transfer runs.
void SetTransferProgram(std::string Program);
