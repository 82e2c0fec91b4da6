// Gives up a network transfer that the server has stopped feeding, from a
// thread of its own, for client code that blocks in socket calls it does not
// let us time out (the Git client's SSH and HTTP transports).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/error.h"

namespace quorvane {

// The signal that breaks a stalled transfer out of its blocking socket calls.
// Nothing else in the tool uses it, and its default action is to ignore it.
inline constexpr int kStallSignal = SIGURG;

// Watches one transfer run by the thread that calls start(). When touch() has
// not been called for `timeout`, stalled() becomes true and, every 200 ms
// until stop(), the thread is sent kStallSignal (handled by a no-op without
// SA_RESTART, so that blocking calls fail with EINTR) and every TCP
// connection to `serverPort` opened since start() is shut down: the SSH
// client takes an interrupted wait for a time-out and waits again, but gives
// up on a connection that has ended. Nothing else in the process may open
// connections to that port meanwhile. A stop request (support/cancel.h) ends
// the transfer the same way, at once. After stop() (also run by the
// destructor) neither reaches the thread, and once the last watchdog of the
// process has stopped the signal's previous action is back.
class StallWatchdog {
 public:
  // A timeout of zero or less watches nothing. Errors: "cannot watch the
  // fetch: TEXT" when the thread cannot be started.
  [[nodiscard]] static Result<std::unique_ptr<StallWatchdog>> start(
      std::chrono::milliseconds timeout, int serverPort);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // A sign of life from the server.
  void touch();
  // Whether the transfer was given up (stall or stop request); stays true.
  bool stalled() const { return stalled_.load(); }
  // Ends the watch; idempotent.
  void stop();

 private:
  class SignalHandler;
  StallWatchdog(std::chrono::milliseconds timeout, int serverPort);
  void watch();
  void shutDownNewConnections() const;

  const std::chrono::milliseconds timeout_;
  const int serverPort_;
  const pthread_t target_;
  const std::vector<bool> openBefore_;
  std::atomic<std::int64_t> lastActivity_{0};
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unique_ptr<SignalHandler> handler_;
  std::thread thread_;
};

}  // namespace quorvane
