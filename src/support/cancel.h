// A clean stop on SIGINT and SIGTERM, the signals a CI system sends to cancel
// a job. The handler does only three async-signal-safe things: it records the
// first signal, makes a pipe readable so that waiting loops wake up, and
// passes the signal on to the children registered here. It never ends the
// process: the run notices the request at its next step, waits (for a
// bounded time, see support/process.h) for what is running, releases what it
// holds and stops itself.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>

#include "support/error.h"

namespace quorvane {

// Installs the handler for SIGINT and SIGTERM (with SA_RESTART, so that
// ordinary blocking calls elsewhere are not disturbed). Call it once, early
// in main, before any thread starts; later calls do nothing. Errors: the pipe
// or the handler could not be set up (the system's text).
[[nodiscard]] Result<void> installStopHandler();

// The first SIGINT or SIGTERM received since installStopHandler, or 0 when
// none has come. Later signals never replace the first.
int stopSignal();

inline bool stopRequested() { return stopSignal() != 0; }

// A descriptor that becomes readable (POLLIN) when a stop is requested and
// stays readable from then on, for loops that poll other descriptors too;
// never read from it or close it. -1 before installStopHandler.
int stopDescriptor();

// Waits `timeout`, returning early, with true, as soon as a stop is
// requested; false when the time ran out without one.
bool sleepUnlessStopped(std::chrono::milliseconds timeout);

// While it is registered, every SIGINT or SIGTERM that reaches this process is
// sent on, as the same signal, to `target`, given as kill(2) takes it: a
// child's process id, or minus the id of a child's process group (0 and -1
// are refused: nothing is registered); when a stop was requested before the
// registration, the target gets that signal at once. Make one right after
// starting a child and end it before reaping the child (wait for it with
// waitid(..., WEXITED | WNOWAIT) first), so that a signal can never reach
// another process that reuses the id. Up to 64 targets can be registered at
// a time; beyond that a child is still stopped at once when a stop was
// already requested, but later signals do not reach it.
// Holds SIGINT and SIGTERM back in the calling thread while it lives; they
// are delivered (to the handler, which only records them) afterwards. A
// thread started meanwhile inherits the mask: it never handles them.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

class StopForwarding {
 public:
  explicit StopForwarding(pid_t target);
  ~StopForwarding() { end(); }
  StopForwarding(const StopForwarding&) = delete;
  StopForwarding& operator=(const StopForwarding&) = delete;

  // Unregisters the child; idempotent.
  void end();

 private:
  int slot_ = -1;
};

}  // namespace quorvane
