/*
 * Runs a Python SMTP relay as a child process for tests and makes, with openssl, the certificates
 * it serves. TTestCertificates creates two CAs, and each signs a server certificate for the same
 * subjectAltName list. TSmtpPeer spawns the relay, through ip netns exec when a namespace is
 * given, and learns its port from the relay's first stdout line. It steers the relay's replies
 * through files in a control folder and reads each received mail back from a JSON file in an out
 * folder. TReceivedMail splits a mail's CRLF text into headers and body.
 */
#include "support/SmtpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/NetNs.h"

extern char **environ;

namespace {

const char Python[] = "/usr/bin/python3";
const char PeerScript[] = TRV_TEST_SUPPORT_DIR "/peers/smtp_peer.py";

} // namespace

TTestCertificates::TTestCertificates(const std::vector<std::string> &ExtraIPs)
    : FNames("IP:127.0.0.1,DNS:localhost") {
  for (const std::string &IP : ExtraIPs)
    FNames += ",IP:" + IP;
  // Each CA is made before the server it signs, because MakeServer reads that CA's .pem and .key
  // files.
  MakeCA("ca");
  MakeServer("ca", "server");
  MakeCA("other-ca");
  MakeServer("other-ca", "other-server");
}

void TTestCertificates::MakeCA(const std::string &Name) {
  // A self-signed P-256 CA with an unencrypted key (-nodes), valid two days, written as Name.key
  // and Name.pem in FDir.
  RunChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", FDir.File(Name + ".key"), "-out",
              FDir.File(Name + ".pem"), "-days", "2", "-subj", "/CN=Tarvole test " + Name});
}

void TTestCertificates::MakeServer(const std::string &CA, const std::string &Name) {
  // The extension file adds the alt names, marks the certificate as no CA and limits it to server
  // use; it only applies at signing time, not to the CSR.
  const std::string Extensions = FDir.File(Name + ".ext");
  WriteFileBytes(Extensions, "subjectAltName=" + FNames +
                                 "\n"
                                 "basicConstraints=CA:FALSE\n"
                                 "extendedKeyUsage=serverAuth\n");
  RunChecked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", FDir.File(Name + ".key"), "-out", FDir.File(Name + ".csr"),
              "-subj", "/CN=localhost"});
  // -CAcreateserial lets openssl create the CA's serial file when it is missing, so a fresh CA can
  // sign without prior setup.
  RunChecked({"openssl", "x509", "-req", "-in", FDir.File(Name + ".csr"), "-CA",
              FDir.File(CA + ".pem"), "-CAkey", FDir.File(CA + ".key"), "-CAcreateserial", "-out",
              FDir.File(Name + ".pem"), "-days", "2", "-extfile", Extensions});
}

// Matches Name plus ": " at the start of a header line, case-sensitively. For "Subject: Hi\r\nTo:
// a\r\n\r\nx", Header("To") returns "a". An absent header gives the same empty string as an empty
// value.
std::string TReceivedMail::Header(const std::string &Name) const {
  const std::string Prefix = Name + ": ";
  size_t Start = 0;
  while (Start < Data.size()) {
    size_t End = Data.find("\r\n", Start);
    if (End == std::string::npos)
      End = Data.size();
    if (End == Start)
      break; // the end of the headers
    if (Data.compare(Start, Prefix.size(), Prefix) == 0)
      return Data.substr(Start + Prefix.size(), End - Start - Prefix.size());
    // The +2 skips the CRLF; when the last line had none, Start passes Data.size() and the loop
    // ends.
    Start = End + 2;
  }
  return std::string();
}

std::vector<std::string> TReceivedMail::BodyLines() const {
  std::vector<std::string> Lines;
  // Without a blank line there is no body, and the result is empty.
  size_t Start = Data.find("\r\n\r\n");
  if (Start == std::string::npos)
    return Lines;
  Start += 4;
  // A final CRLF adds no empty line: for "H: v\r\n\r\na\r\nb\r\n" the lines are "a" and "b". A
  // last line without a CRLF is still returned.
  while (Start < Data.size()) {
    size_t End = Data.find("\r\n", Start);
    if (End == std::string::npos)
      End = Data.size();
    Lines.push_back(Data.substr(Start, End - Start));
    Start = End + 2;
  }
  return Lines;
}

TSmtpPeer::TSmtpPeer(const std::string &Cert, const std::string &Key, const std::string &User,
                     const std::string &Password, int Port, const std::string &Host,
                     const TNetNs *Ns) {
  // The relay is given both folders as arguments, so they are created before it starts.
  std::filesystem::create_directory(FDir.File("out"));
  std::filesystem::create_directory(FDir.File("control"));
  int In[2], Out[2];
  // O_CLOEXEC keeps these pipe ends out of any child; the dup2 actions below still hand the relay
  // its own stdin and stdout.
  if (pipe2(In, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot create a pipe for the relay");
  if (pipe2(Out, O_CLOEXEC) != 0) {
    close(In[0]);
    close(In[1]);
    throw std::runtime_error("cannot create a pipe for the relay");
  }
  std::vector<std::string> Args;
  if (Ns)
    Args = {"/usr/bin/ip", "netns", "exec", Ns->Name()}; // which then runs Python itself
  const std::vector<std::string> PeerArgs = {Python,       PeerScript,
                                             "--host",     Host,
                                             "--port",     std::to_string(Port),
                                             "--cert",     Cert,
                                             "--key",      Key,
                                             "--user",     User,
                                             "--password", Password,
                                             "--out",      FDir.File("out"),
                                             "--control",  FDir.File("control")};
  Args.insert(Args.end(), PeerArgs.begin(), PeerArgs.end());
  // Argv points into the strings of Args, so Args must outlive posix_spawn.
  std::vector<char *> Argv;
  for (const std::string &A : Args)
    Argv.push_back(const_cast<char *>(A.c_str()));
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, In[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&Actions, Out[1], STDOUT_FILENO);
  // The relay's stderr goes to a file, so that a failed start can be reported with its output.
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, FDir.File("stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int Error = posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  // The parent keeps only the write end of stdin and the read end of stdout. Closing Out[1] here
  // lets read see end-of-file once the relay exits.
  close(In[0]);
  close(Out[1]);
  FStdin = In[1];
  // FPid is cleared on a failed spawn, so Stop only closes FStdin and signals nothing.
  if (Error != 0) {
    close(Out[0]);
    FPid = -1;
    Stop();
    throw std::runtime_error("cannot start the relay: " + std::string(strerror(Error)));
  }

  // Read "PORT <n>\n" within 15 s.
  std::string Line;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Collects stdout until a newline arrives. A timeout, a poll error, end-of-file or a read error
  // ends the wait early, and the check below then throws.
  while (Line.find('\n') == std::string::npos) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          Deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd P{Out[0], POLLIN, 0};
    char Buffer[64];
    ssize_t Size = 0;
    if (Left <= 0 || poll(&P, 1, static_cast<int>(Left)) <= 0 ||
        (Size = read(Out[0], Buffer, sizeof Buffer)) <= 0)
      break;
    Line.append(Buffer, static_cast<size_t>(Size));
  }
  close(Out[0]);
  // The line must start with "PORT " and be complete. "PORT 2525\n" gives FPort 2525, because stoi
  // stops at the newline.
  if (Line.rfind("PORT ", 0) != 0 || Line.find('\n') == std::string::npos) {
    const std::string Errors = ReadFileBytes(FDir.File("stderr.txt"));
    // A constructor that throws gets no destructor call, so the running relay is ended here.
    Stop();
    throw std::runtime_error("the relay did not come up: " + Errors);
  }
  FPort = std::stoi(Line.substr(5));
}

TSmtpPeer::~TSmtpPeer() {
  Stop();
}

// Both fields are reset, so a second call does nothing.
void TSmtpPeer::Stop() {
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    int Status;
    // Retries when a signal interrupts the wait, so the child is always reaped.
    while (waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
  }
  if (FStdin >= 0)
    close(FStdin);
  FStdin = -1;
}

// Each flag is a file named Name in the control folder. Setting it writes Content, which may be
// empty; clearing it deletes the file, and std::filesystem::remove just returns false when the
// file is absent.
void TSmtpPeer::SetFlag(const std::string &Name, bool Set, const std::string &Content) {
  const std::string Path = FDir.File("control/" + Name);
  if (Set) {
    // Whole or not at all: the relay may look at any moment.
    WriteFileBytes(Path + ".tmp", Content);
    // The temporary file sits in the same folder, so rename replaces the target in one step.
    std::filesystem::rename(Path + ".tmp", Path);
  } else {
    std::filesystem::remove(Path);
  }
}

void TSmtpPeer::ReplyToSender(const std::string &Reply) {
  // An empty Reply deletes the flag file rather than writing an empty one.
  SetFlag("mail", !Reply.empty(), Reply);
}
void TSmtpPeer::ReplyToRecipient(const std::string &Address, const std::string &Reply) {
  SetFlag("rcpt-" + Address, !Reply.empty(), Reply);
}
void TSmtpPeer::ReplyToText(const std::string &Address, const std::string &Reply) {
  SetFlag("data-" + Address, !Reply.empty(), Reply);
}

// Written with empty content.
void TSmtpPeer::RefuseRecipients(bool Refuse) {
  SetFlag("refuse-rcpt", Refuse);
}
void TSmtpPeer::RefuseLogin(bool Refuse) {
  SetFlag("refuse-login", Refuse);
}

// Reads every .json file in out, ordered by path name. The JSON library throws when a file does
// not parse or lacks from, to or data.
std::vector<TReceivedMail> TSmtpPeer::Mails() const {
  std::vector<std::string> Files;
  for (const auto &Entry : std::filesystem::directory_iterator(FDir.File("out")))
    if (Entry.path().extension() == ".json")
      Files.push_back(Entry.path().string());
  std::sort(Files.begin(), Files.end());
  std::vector<TReceivedMail> Mails;
  for (const std::string &File : Files) {
    const nlohmann::json Record = nlohmann::json::parse(ReadFileBytes(File));
    TReceivedMail Mail;
    Mail.From = Record.at("from").get<std::string>();
    Mail.To = Record.at("to").get<std::vector<std::string>>();
    Mail.Data = Record.at("data").get<std::string>();
    Mails.push_back(std::move(Mail));
  }
  return Mails;
}

// Polls Mails every 20 ms. After the timeout the result may hold fewer than Count mails, and it
// may also hold more.
std::vector<TReceivedMail> TSmtpPeer::WaitForMails(size_t Count, int TimeoutMs) const {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  std::vector<TReceivedMail> Received = Mails();
  while (Received.size() < Count && std::chrono::steady_clock::now() < Deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Received = Mails();
  }
  return Received;
}

TReservedLoopbackPort::TReservedLoopbackPort() {
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0)
    throw std::runtime_error("cannot create a socket");
  const int Reuse = 1;
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  if (setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &Reuse, sizeof Reuse) != 0 ||
      bind(FSocket, reinterpret_cast<sockaddr *>(&Address), sizeof Address) != 0 ||
      getsockname(FSocket, reinterpret_cast<sockaddr *>(&Address), &Length) != 0) {
    close(FSocket);
    throw std::runtime_error("cannot find a free port");
  }
  FPort = ntohs(Address.sin_port);
}

TReservedLoopbackPort::~TReservedLoopbackPort() {
  close(FSocket);
}
