// Runs a child program and waits for it. The program is found on PATH and
// started with an argument vector, never through a shell; it inherits the
// environment and working directory, reads an empty standard input, and its
// standard output and standard error are captured separately.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace quorvane {

struct ProcessResult {
  std::string output;  // everything written to standard output
  std::string errors;  // everything written to standard error
  // Empty when the program exited with status 0. Otherwise "exit status N"
  // or "signal: NAME" (Go's lower-case names: "killed", "terminated", ...).
  std::string failure;
  bool succeeded() const { return failure.empty(); }
};

// Runs `program` with `arguments` (not including the program name) to its end.
// The returned value describes how it ended, whatever the outcome. A SIGINT
// or SIGTERM that this process receives meanwhile is passed on to the program
// (see support/cancel.h), which is still waited for. Errors, only
// when the program cannot be started: `exec: "NAME": executable file not found
// in $PATH`, or the system's text for other start failures.
[[nodiscard]] Result<ProcessResult> runProcess(const std::string& program,
                                               const std::vector<std::string>& arguments);

// Go's lower-case name of a signal ("interrupt", "terminated", "killed", ...),
// or "signal N" for a number without one.
std::string signalName(int number);

// How a child ended, from its wait status, in the words of
// ProcessResult::failure: empty for exit status 0, "exit status N" or
// "signal: NAME".
std::string exitStatusText(int status);

// Reads the two descriptors until each reaches end of file, appending what
// arrives to `output` and `errors`, so that a child filling one pipe never
// blocks while the other is waited on. Stops early on a poll failure.
void readBothToEnd(int outputFd, int errorFd, std::string& output, std::string& errors);

}  // namespace quorvane
