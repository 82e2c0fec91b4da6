// Child programs, always started with an argument vector, never through a
// shell. runProcess runs one to its end: the program is found on PATH; it
// inherits the environment (less the tool's own secrets, see startProcess)
// and working directory, reads the text it is given (or an empty standard
// input), and its standard output and standard error are captured
// separately. startProcess only
// starts one, for a caller that talks to it and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/shared_output.h"

namespace quorvane {

// How long a child of runProcess may take to end after a stop request.
inline constexpr std::chrono::seconds kStopGrace{10};

// The limits of one runProcess. Past either, the child's whole process group
// is killed (SIGKILL) and its output is no longer read, so that neither a
// child that does not end nor a descendant that keeps its output open can
// hold the caller.
struct ProcessLimits {
  // When the child must have ended; max(): never.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // How long it may take after a stop request (support/cancel.h) reaches it.
  std::chrono::milliseconds stopGrace = kStopGrace;
  // Whether a stop request reaches the child at all. A call that must end
  // its work even while the run stops (giving back a lock) passes false,
  // and then needs a deadline.
  bool passStop = true;
};

struct ProcessResult {
  std::string output;  // what was written to standard output (up to a cut)
  std::string errors;  // what was written to standard error (up to a cut)
  int exitCode = 0;    // its exit status; 0 when a signal ended it
  int signal = 0;      // the signal that ended it; 0 when it exited
  bool coreDumped = false;
  // Whether runProcess cut it short, and why (see ProcessLimits).
  enum class Cut { no, atDeadline, afterStop };
  Cut cut = Cut::no;

  bool succeeded() const { return exitCode == 0 && signal == 0 && cut == Cut::no; }
  bool timedOut() const { return cut == Cut::atDeadline; }
  // Empty when it succeeded. Otherwise "exit status N" or "signal: NAME"
  // (Go's lower-case names: "killed", "terminated", ...; " (core dumped)"
  // after it when a core was written), or "exit status 0, output still
  // open" for one that exited well but was cut short.
  std::string failure() const;
};

// Runs `program` with `arguments` (not including the program name) to its
// end, or until `limits` cut it short. Its standard input holds `input`
// whole, ready before it starts (a file of its own, so that a child that
// reads little or nothing never blocks the caller). The program gets a
// process group of its own, so that what it starts can be ended with it; a
// SIGINT or SIGTERM that this process receives meanwhile is passed on to
// that group (see support/cancel.h; unless limits.passStop is false), which
// then has limits.stopGrace to end. The returned
// value describes how it ended, whatever the outcome. Errors: when the
// program cannot be started, `exec: "NAME": executable file not found in
// $PATH` or the system's text for other start failures; "not enough memory
// to hold the output of PROGRAM" (the program is then killed); "memfd_create:
// TEXT" or "write: TEXT" when `input` cannot be put in place.
[[nodiscard]] Result<ProcessResult> runProcess(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               const ProcessLimits& limits = {},
                                               std::string_view input = {});

// runProcess into `result`, for a caller that runs a command again and again
// (a poll) and keeps one result for it: its output and errors are emptied
// first but keep their memory, so that a large answer does not take fresh
// memory each time. With `output`, the child's standard output goes there
// instead (shared_output.h: a memory file, or a pipe when the system gives
// none) and result.output stays empty; once the child has ended, what is
// left of its process group is killed, so that nothing writes to the output
// while it is read. Errors: runProcess's, and SharedOutputRun::collect's;
// `result` then says nothing.
[[nodiscard]] Result<void> runProcessInto(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          const ProcessLimits& limits, ProcessResult& result,
                                          SharedOutput* output = nullptr, std::string_view input = {});

// What a child started by startProcess gets besides its arguments.
struct ChildSetup {
  int input = -1;   // its standard input; -1: /dev/null
  int output = -1;  // its standard output; -1: this process's
  int errors = -1;  // its standard error; -1: this process's
  // Its environment, "NAME=VALUE" each; none: this process's.
  const std::vector<std::string>* environment = nullptr;
  // Whether it leads a new process group (whose id is its process id).
  bool ownProcessGroup = false;
};

// Starts the program at `path` (used as it is, not looked up on PATH) with
// `arguments` (argv[0] first) and returns its process id without waiting for
// it; the caller reaps it. The child starts with the default actions of
// SIGPIPE, SIGXFSZ, SIGINT and SIGTERM (which this process ignores or
// handles) and with no signal blocked. It gets descriptors 0, 1 and 2 only,
// as `setup` names them: every other descriptor is closed in the child,
// close-on-exec or not. Its environment never holds REDISCLI_AUTH, the
// state store's password, which no child needs (and kubectl would hand on to
// its credential plugins). Errors: "fork/exec PATH: TEXT".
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
