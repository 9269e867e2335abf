#pragma once
// Starting the program of an alert rule: the command line is split into
// words the way a POSIX shell splits them, without running a shell, and the
// program starts on its own; nobody waits for it or looks at its exit code.

#include <sys/types.h>

#include <string>
#include <vector>

// The words of a command line, as a shell would pass them as arguments, but
// with no expansion of any kind: blanks (space, tab, newline) separate
// words; within '...' every character stands for itself; within "..." a
// backslash keeps its meaning only before $ ` " \ and a newline; elsewhere a
// backslash keeps the next character (a backslash before a newline joins
// the lines) and a last lone backslash stays. Quotes join with what stands
// next to them ("a"'b'c is one word, abc; "" is an empty word). Raises
// EOSError for a quote that is never closed.
std::vector<std::string> SplitCommandLine(const std::string &CommandLine);

// Starts the program named by the first word of CommandLine (searched on the
// PATH when it holds no "/") with the other words as its arguments, in the
// service's environment and current folder. The child gets no descriptor of
// the service but its standard output and error (stdin is /dev/null), no
// blocked signal (the service blocks its stop signals in every thread) and
// the default action for SIGTERM, SIGINT and SIGPIPE. A thread of its own
// reaps the child when it ends, so no zombie is left behind; nothing else
// waits for it. Returns the child's process id.
//
// Raises EOSError "System error <code>: <text>" when the program cannot be
// started (an empty command line gives the code of a missing file), when a
// step of its set-up fails (nothing is started then), or for a command line
// that SplitCommandLine refuses.
pid_t StartProgram(const std::string &CommandLine);

// Starts the running program itself again with Arguments, its standard
// input and output on the descriptor Stdio, its standard error the
// service's, no other descriptor of the service, and the signal set-up that
// StartProgram gives. Program, when not empty, is started in its place (a
// stand-in of the tests). The caller waits for the child (waitpid). Raises
// EOSError as StartProgram does, also for a Stdio that is no descriptor.
pid_t StartOwnProgram(const std::vector<std::string> &Arguments, int Stdio,
                      const std::string &Program = std::string());
