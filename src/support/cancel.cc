#include "support/cancel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "support/duration.h"
#include "support/syserror.h"

namespace quorvane {
namespace {

constexpr int kChildSlots = 64;

// Everything the handler touches is a lock-free atomic or a plain descriptor
// written once before the handler is installed.
std::atomic<int> firstSignal{0};
int wakePipe[2] = {-1, -1};
std::atomic<pid_t> children[kChildSlots];  // kill(2) targets; 0: free

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

void onStopSignal(int number) {
  int savedErrno = errno;
  int none = 0;
  firstSignal.compare_exchange_strong(none, number);
  // The pipe is never drained, so one byte keeps it readable for every
  // waiter; when it is full the write fails harmlessly.
  char byte = 1;
  if (wakePipe[1] >= 0) (void)!::write(wakePipe[1], &byte, 1);
  for (std::atomic<pid_t>& slot : children) {
    pid_t target = slot.load();
    if (target != 0) ::kill(target, number);
  }
  errno = savedErrno;
}

}  // namespace

Result<void> installStopHandler() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return {};
  if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    wakePipe[0] = wakePipe[1] = -1;
    return fail("pipe: " + errnoText(errno));
  }
  struct sigaction action{};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM}) {
    if (::sigaction(number, &action, nullptr) != 0) return fail("sigaction: " + errnoText(errno));
  }
  installed = true;
  return {};
}

int stopSignal() { return firstSignal.load(); }

int stopDescriptor() { return wakePipe[0]; }

bool sleepUnlessStopped(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = deadlineAfter(Clock::now(), timeout);
  while (!stopRequested()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{stopDescriptor(), POLLIN, 0};
    // Without the handler there is no descriptor, and poll only sleeps.
    ::poll(&waiting, waiting.fd >= 0 ? 1 : 0, static_cast<int>(left.count()));
  }
  return true;
}

StopForwarding::StopForwarding(pid_t target) {
  // 0 and -1 would make kill(2) reach this process's group or every process.
  if (target == 0 || target == -1) return;
  for (int i = 0; i < kChildSlots; ++i) {
    pid_t empty = 0;
    if (children[i].compare_exchange_strong(empty, target)) {
      slot_ = i;
      break;
    }
  }
  // The handler sets the signal before it reads the slots, and we wrote the
  // slot before reading the signal: a signal arriving now reaches the child
  // from one side or the other, perhaps twice, never not at all.
  if (int number = stopSignal(); number != 0) ::kill(target, number);
}

void StopForwarding::end() {
  if (slot_ < 0) return;
  children[slot_].store(0);
  slot_ = -1;
}

StopSignalsHeld::StopSignalsHeld() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous_);
}

StopSignalsHeld::~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace quorvane
