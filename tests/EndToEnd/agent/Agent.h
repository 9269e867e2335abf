#pragma once
// What the session's cases, running inside the console program, have of the
// agent: the program's main window, and the test that started the program
// (see ../ConsoleProgram.h), which they ask for what only it has.

#include "EndToEnd/AgentChannel.h"

#include <cstdint>
#include <string>
#include <vector>

class TfmTarvole;

// The main window that the program's main routine made.
TfmTarvole *ProgramMainWindow();

// Sends Request to the test and gives its answer after the leading "ok";
// throws std::runtime_error with the test's text when it refuses.
TAgentMessage AskTest(const TAgentMessage &Request);

// The first Columns fields of each row of SQL on a service's database
// ("kitchen" or "study").
std::vector<std::vector<std::string>> ServiceRows(const std::string &Service,
                                                  const std::string &SQL, int Columns);
// The first field of the first row as a number (0 for none or NULL).
int64_t ServiceInt(const std::string &Service, const std::string &SQL);

// Texts handed to the test with the end of the session (the "done"
// message), for the next start of the program.
void KeepForTest(const std::string &Text);
