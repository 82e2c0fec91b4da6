// Child programs, always started with an argument vector, never through a
// shell. runProcess runs one to its end: the program is found on PATH; it
// inherits the environment and working directory, reads an empty standard
// input, and its standard output and standard error are captured separately.
// startProcess only starts one, for a caller that talks to it and reaps it.
#pragma once

#include <sys/types.h>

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

// What a child started by startProcess gets besides its arguments.
struct ChildSetup {
  int input = -1;   // its standard input; -1: /dev/null
  int output = -1;  // its standard output; -1: this process's
  int errors = -1;  // its standard error; -1: this process's
  // Its environment, "NAME=VALUE" each; none: this process's.
  const std::vector<std::string>* environment = nullptr;
};

// Starts the program at `path` (used as it is, not looked up on PATH) with
// `arguments` (argv[0] first) and returns its process id without waiting for
// it; the caller reaps it. The child starts with the default actions of
// SIGPIPE, SIGXFSZ, SIGINT and SIGTERM (which this process ignores or
// handles) and with no signal blocked. It gets descriptors 0, 1 and 2 only,
// as `setup` names them: every other descriptor is closed in the child,
// close-on-exec or not. Errors:
// "fork/exec PATH: TEXT".
[[nodiscard]] Result<pid_t> startProcess(const std::string& path,
                                         const std::vector<std::string>& arguments,
                                         const ChildSetup& setup);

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
