#include "support/cancel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "world/child_process.h"
#include "support/process.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The handler is process-wide and a stop cannot be taken back, so each test
// runs in a child process; the child reports the first failed check as its
// standard error and exit status.
using testing::captureStandardError;

#define CHILD_CHECK(condition)                                              \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::string line = std::string("failed: ") + #condition + "\n";      \
      (void)!::write(STDERR_FILENO, line.data(), line.size());              \
      ::_exit(1);                                                           \
    }                                                                       \
  } while (0)

bool readable(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 1;
}

TEST(Stop, SignalIsRecordedPassedToTheRunningChildAndWakesWaiters) {
  auto [errors, status] = captureStandardError([] {
    CHILD_CHECK(installStopHandler().has_value());
    CHILD_CHECK(stopSignal() == 0);
    CHILD_CHECK(!readable(stopDescriptor()));
    auto begin = Clock::now();
    CHILD_CHECK(!sleepUnlessStopped(50ms));
    CHILD_CHECK(Clock::now() - begin >= 50ms);

    // The child signals us, as a CI runner would; the handler must send the
    // signal back to it, or the run would sit out the whole sleep.
    begin = Clock::now();
    auto result = runProcess("sh", {"-c", "kill -TERM $PPID; exec sleep 30"});
    CHILD_CHECK(result.has_value());
    CHILD_CHECK(result->failure() == "signal: terminated");
    CHILD_CHECK(Clock::now() - begin < 10s);
    CHILD_CHECK(stopSignal() == SIGTERM);
    CHILD_CHECK(stopRequested());
    CHILD_CHECK(readable(stopDescriptor()));
    CHILD_CHECK(sleepUnlessStopped(10s));

    // A later signal does not replace the first, and the process lives on.
    ::raise(SIGINT);
    CHILD_CHECK(stopSignal() == SIGTERM);
    CHILD_CHECK(readable(stopDescriptor()));

    // A child started after the stop gets the signal at once.
    begin = Clock::now();
    auto late = runProcess("sleep", {"30"});
    CHILD_CHECK(late.has_value());
    CHILD_CHECK(late->failure() == "signal: terminated");
    CHILD_CHECK(Clock::now() - begin < 10s);
  });
  EXPECT_EQ(status, 0) << errors;
}

TEST(Stop, InterruptIsPassedOnAsInterrupt) {
  auto [errors, status] = captureStandardError([] {
    CHILD_CHECK(installStopHandler().has_value());
    auto result = runProcess("sh", {"-c", "kill -INT $PPID; exec sleep 30"});
    CHILD_CHECK(result.has_value());
    CHILD_CHECK(result->failure() == "signal: interrupt");
    CHILD_CHECK(stopSignal() == SIGINT);
  });
  EXPECT_EQ(status, 0) << errors;
}

TEST(Stop, AnEndedRegistrationNoLongerForwards) {
  auto [errors, status] = captureStandardError([] {
    CHILD_CHECK(installStopHandler().has_value());
    pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGTERM, SIG_DFL);
      ::pause();
      ::_exit(0);
    }
    {
      StopForwarding forwarding(child);
      forwarding.end();
    }
    ::raise(SIGTERM);
    int state = 0;
    // Still alive: the signal did not reach it.
    CHILD_CHECK(::waitpid(child, &state, WNOHANG) == 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, &state, 0);
  });
  EXPECT_EQ(status, 0) << errors;
}

// After a stop request, a child gets stopGrace to end; one that ignores the
// signal, or whose descendant keeps its output open, is then killed with its
// process group and no longer read, and the run goes on to stop itself. A
// group that obeys ends at once: the signal reaches every member. A stop
// cannot be taken back, so each case runs in a child process of its own.
struct GraceCase {
  const char* name;
  const char* script;
  ProcessResult::Cut cut;
  int signal;
};
const GraceCase kGraceCases[] = {
    // The background sleep ends too, or its output would keep the call
    // alive for 60 s.
    {"the whole group obeys", "sleep 60 & kill -TERM $PPID; wait", ProcessResult::Cut::no, SIGTERM},
    {"the child ignores the signal", "trap '' TERM INT; kill -TERM $PPID; sleep 60",
     ProcessResult::Cut::afterStop, SIGKILL},
    {"a descendant ignores it and keeps the output open",
     "d=$(mktemp -d); (trap '' TERM INT; : >\"$d/ready\"; exec sleep 60) &"
     " until [ -e \"$d/ready\" ]; do sleep 0.05; done; rm -r \"$d\"; kill -TERM $PPID; wait",
     ProcessResult::Cut::afterStop, SIGTERM},
};
const GraceCase* graceCase = nullptr;

TEST(Stop, AChildGetsAGraceThenItsProcessGroupIsKilled) {
  for (const GraceCase& c : kGraceCases) {
    graceCase = &c;
    auto [errors, status] = captureStandardError([] {
      CHILD_CHECK(installStopHandler().has_value());
      ProcessLimits limits;
      limits.stopGrace = 500ms;
      auto begin = Clock::now();
      auto result = runProcess("sh", {"-c", graceCase->script}, limits);
      CHILD_CHECK(result.has_value());
      CHILD_CHECK(Clock::now() - begin < 30s);  // well before the 60 s of the sleeps
      CHILD_CHECK(result->cut == graceCase->cut);
      CHILD_CHECK(result->signal == graceCase->signal);
      CHILD_CHECK(!result->succeeded());
    });
    EXPECT_EQ(status, 0) << c.name << ": " << errors;
  }
  EXPECT_EQ(ProcessLimits{}.stopGrace, std::chrono::milliseconds(10000));
}

// A call that must finish while the run stops (giving back a lock) is not
// signalled, neither by a stop requested before it started nor by one
// during it.
TEST(Stop, AChildThatIsNotPassedTheStopRunsToItsEnd) {
  auto [errors, status] = captureStandardError([] {
    CHILD_CHECK(installStopHandler().has_value());
    ProcessLimits limits;
    limits.passStop = false;
    limits.stopGrace = 100ms;
    limits.deadline = Clock::now() + 30s;
    auto during = runProcess("sh", {"-c", "kill -TERM $PPID; sleep 0.5; echo done"}, limits);
    CHILD_CHECK(during.has_value());
    CHILD_CHECK(stopRequested());
    CHILD_CHECK(during->succeeded());
    CHILD_CHECK(during->output == "done\n");
    auto after = runProcess("sh", {"-c", "sleep 0.3; echo after"}, limits);
    CHILD_CHECK(after.has_value());
    CHILD_CHECK(after->succeeded());
    CHILD_CHECK(after->output == "after\n");
  });
  EXPECT_EQ(status, 0) << errors;
}

}  // namespace
}  // namespace quorvane
