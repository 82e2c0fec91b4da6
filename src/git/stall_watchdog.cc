#include "git/stall_watchdog.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>

#include "support/cancel.h"
#include "support/numbers.h"

namespace quorvane {
namespace {

void ignoreStallSignal(int) {}

// The descriptors open in the process now, by number.
std::vector<bool> openDescriptors() {
  std::vector<bool> open;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return open;
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    std::optional<int> number = parseSmallNumber(entry->d_name, 1 << 30);
    if (!number || *number == own) continue;
    const int fd = *number;
    if (static_cast<std::size_t>(fd) >= open.size()) open.resize(static_cast<std::size_t>(fd) + 1);
    open[static_cast<std::size_t>(fd)] = true;
  }
  ::closedir(directory);
  return open;
}

// The remote port of a connected TCP socket, or -1 for any other descriptor.
int tcpPeerPort(int fd) {
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return -1;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
    return -1;
  }
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
  }
  return -1;
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Installs the no-op handler for kStallSignal while at least one watchdog
// watches, and puts the previous action back after the last one.
class StallWatchdog::SignalHandler {
 public:
  SignalHandler() {
    std::lock_guard lock(mutex_);
    if (users_++ > 0) return;
    struct sigaction action{};
    action.sa_handler = ignoreStallSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(kStallSignal, &action, &previous_);
  }
  ~SignalHandler() {
    std::lock_guard lock(mutex_);
    if (--users_ > 0) return;
    ::sigaction(kStallSignal, &previous_, nullptr);
  }
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline struct sigaction previous_{};
};

Result<std::unique_ptr<StallWatchdog>> StallWatchdog::start(std::chrono::milliseconds timeout,
                                                            int serverPort) {
  std::unique_ptr<StallWatchdog> watchdog(new StallWatchdog(timeout, serverPort));
  if (timeout.count() <= 0) return watchdog;
  watchdog->handler_ = std::make_unique<SignalHandler>();
  try {
    watchdog->thread_ = std::thread([raw = watchdog.get()] { raw->watch(); });
  } catch (const std::system_error& error) {
    return fail(std::string("cannot watch the fetch: ") + error.what());
  }
  return watchdog;
}

StallWatchdog::StallWatchdog(std::chrono::milliseconds timeout, int serverPort)
    : timeout_(timeout),
      serverPort_(serverPort),
      target_(::pthread_self()),
      openBefore_(openDescriptors()) {
  touch();
}

StallWatchdog::~StallWatchdog() { stop(); }

void StallWatchdog::touch() { lastActivity_.store(now(), std::memory_order_relaxed); }

void StallWatchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The last signal went out before stopping_ was set and is handled while
  // the handler is still in place; the signal's default action is to ignore
  // it in any case.
  handler_.reset();
}

void StallWatchdog::shutDownNewConnections() const {
  std::vector<bool> open = openDescriptors();
  for (std::size_t fd = 0; fd < open.size(); ++fd) {
    if (!open[fd] || (fd < openBefore_.size() && openBefore_[fd])) continue;
    if (tcpPeerPort(static_cast<int>(fd)) == serverPort_) {
      (void)::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
  }
}

void StallWatchdog::watch() {
  const std::int64_t limit = timeout_.count();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    if (stopping_) break;
    // A run asked to stop gives up its fetch the same way, at once.
    if (stalled_.load() || stopRequested() ||
        now() - lastActivity_.load(std::memory_order_relaxed) >= limit) {
      stalled_.store(true);
      // Under the lock: stop() cannot have returned, so the thread exists
      // and the handler is installed.
      shutDownNewConnections();
      ::pthread_kill(target_, kStallSignal);
    }
  }
}

}  // namespace quorvane
