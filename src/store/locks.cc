#include "store/locks.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/cancel.h"
#include "support/duration.h"
#include "support/flock.h"
#include "support/log.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Extends the lease only while the key still holds this run's value; answers
// 1 when it did, otherwise the key's value (nil when it is gone).
constexpr std::string_view kRenewScript =
    "local current = redis.call('get', KEYS[1]) "
    "if current == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) end "
    "return current";

// Deletes the key only while it still holds this run's value.
constexpr std::string_view kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end "
    "return 0";

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// 128 random bits as hex: enough that two runs never draw the same token.
std::string randomToken() {
  unsigned char bytes[16] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled < sizeof bytes) {
    // No kernel randomness: time and pid still make the token unique here.
    auto mix = static_cast<unsigned long long>(Clock::now().time_since_epoch().count()) ^
               (static_cast<unsigned long long>(::getpid()) << 40);
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] ^= static_cast<unsigned char>(mix >> (8 * (i % 8)));
  }
  std::string token;
  char hex[3];
  for (unsigned char byte : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    token += hex;
  }
  return token;
}

milliseconds untilDeadline(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

}  // namespace

Result<LockWait> parseLockWait(std::string_view configured) {
  auto read = parseConfiguredDuration("lockWait", configured, "10m", "\"90s\", \"10m\" or \"1h30m\"");
  if (!read) return std::unexpected(read.error());
  return LockWait{read->limit, std::move(read->text)};
}

std::string LockHolder::describe() const {
  return (host.empty() ? "?" : host) + " pid " + (pid > 0 ? std::to_string(pid) : "?") + " since " +
         (since > 0 ? formatLogTime(since) : "?");
}

Result<std::thread> startRenewal(std::function<void()> renew) {
  try {
    StopSignalsHeld held;
    return std::thread(std::move(renew));
  } catch (const std::system_error& error) {
    return fail(std::string("cannot start renewing the lease: ") + error.what());
  }
}

std::optional<std::string> staleLease(Clock::time_point lastRenewal, const LeaseTiming& timing) {
  auto age = Clock::now() - lastRenewal;
  if (age < timing.lease - timing.renewEvery / 5) return std::nullopt;
  return "the lease was not renewed for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + " seconds";
}

LockHolder thisRunAsHolder() {
  return LockHolder{hostName(), static_cast<long long>(::getpid()), 0, randomToken()};
}

std::string encodeLockHolder(const LockHolder& holder) {
  return "host=" + holder.host + " pid=" + std::to_string(holder.pid) +
         " since=" + std::to_string(static_cast<long long>(holder.since)) + " token=" + holder.token;
}

LockHolder decodeLockHolder(std::string_view value) {
  LockHolder holder;
  auto number = [](std::string_view text) {
    long long result = 0;
    if (text.empty() || text.size() > 18) return 0LL;
    for (char c : text) {
      if (c < '0' || c > '9') return 0LL;
      result = result * 10 + (c - '0');
    }
    return result;
  };
  while (!value.empty()) {
    std::size_t space = value.find(' ');
    std::string_view field = value.substr(0, space);
    value = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
    std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = field.substr(0, equals);
    std::string_view text = field.substr(equals + 1);
    if (name == "host") holder.host = std::string(text);
    else if (name == "pid") holder.pid = number(text);
    else if (name == "since") holder.since = static_cast<std::time_t>(number(text));
    else if (name == "token") holder.token = std::string(text);
  }
  return holder;
}

struct NamespaceLock::Shared {
  RedisAddress address;
  std::string key;
  LockHolder holder;
  std::string value;
  LeaseTiming timing;
  std::unique_ptr<RedisConnection> connection;  // the renewal thread's alone once it runs

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool released = false;
  std::optional<std::string> lost;
  Clock::time_point lastRenewal;  // when the last successful renewal was sent
  std::thread renewer;
};

void NamespaceLock::renewLoop(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  const std::string leaseMs = std::to_string(s.timing.lease.count());
  std::unique_lock lock(s.mutex);
  while (true) {
    s.wake.wait_for(lock, s.timing.renewEvery, [&] { return s.stopping; });
    if (s.stopping) return;
    lock.unlock();
    Clock::time_point sent = Clock::now();
    auto reply = s.connection->command({"eval", kRenewScript, "1", s.key, s.value, leaseMs});
    lock.lock();
    if (s.stopping) return;
    if (!reply) {
      s.lost = "cannot renew the lease: " + reply.error().message;
      return;
    }
    if (reply->kind == RedisReply::Kind::integer && reply->integer == 1) {
      s.lastRenewal = sent;
      continue;
    }
    if (reply->kind == RedisReply::Kind::text) {
      s.lost = "the lease expired and the lock was taken by " + decodeLockHolder(reply->text).describe();
    } else {
      s.lost = "the lease expired";
    }
    return;
  }
}

NamespaceLock::NamespaceLock(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

NamespaceLock::~NamespaceLock() { release(); }

const LockHolder& NamespaceLock::holder() const { return shared_->holder; }

// SET NX with an expiry of the lease; when another run holds the key, its
// value is read for the message and the SET is tried again every
// timing.retryEvery until wait.limit has passed (a limit of zero tries once
// and logs nothing).
Result<std::unique_ptr<NamespaceLock>> NamespaceLock::take(const RedisAddress& address,
                                                           const std::string& namespaceName,
                                                           const LockWait& wait, LeaseTiming timing) {
  const std::string failed = "Could not take the deployment lock of " + namespaceName;
  auto connection = RedisConnection::open(address);
  if (!connection) return fail(failed + ": " + connection.error().message);

  auto shared = std::make_shared<Shared>();
  shared->address = address;
  shared->key = "quorvane-lock/" + namespaceName;
  shared->timing = timing;
  shared->holder = thisRunAsHolder();
  const std::string leaseMs = std::to_string(timing.lease.count());
  const Clock::time_point deadline = deadlineAfter(Clock::now(), wait.limit);
  bool announced = false;
  while (true) {
    shared->holder.since = std::time(nullptr);
    shared->value = encodeLockHolder(shared->holder);
    Clock::time_point sent = Clock::now();
    auto set = (*connection)->command({"set", shared->key, shared->value, "nx", "px", leaseMs});
    if (!set) return fail(failed + ": " + set.error().message);
    if (set->kind == RedisReply::Kind::text) {
      shared->lastRenewal = sent;
      break;
    }
    auto current = (*connection)->command({"get", shared->key});
    if (!current) {
      return fail(failed + ": " + namingWrongTypeKey(current.error(), shared->key).message);
    }
    // Released between the two commands: try again at once.
    if (current->kind != RedisReply::Kind::text) continue;
    const LockHolder other = decodeLockHolder(current->text);
    if (Clock::now() >= deadline) {
      return fail(failed + " within " + wait.text + ": held by " + other.describe());
    }
    if (!announced) {
      logLine("Waiting for the deployment lock of " + namespaceName + ", held by " + other.describe());
      announced = true;
    }
    if (sleepUnlessStopped(std::min(timing.retryEvery, untilDeadline(deadline)))) {
      return fail("Stopped while waiting for the deployment lock of " + namespaceName);
    }
  }

  shared->connection = std::move(*connection);
  std::unique_ptr<NamespaceLock> taken(new NamespaceLock(shared));
  auto renewer = startRenewal([shared] { renewLoop(shared); });
  if (!renewer) {
    taken->release();
    return fail(failed + ": " + renewer.error().message);
  }
  shared->renewer = std::move(*renewer);
  return taken;
}

std::optional<std::string> NamespaceLock::lost() const {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.released) return "the lock was released";
  if (s.lost) return s.lost;
  return staleLease(s.lastRenewal, s.timing);
}

// The key is compared and deleted atomically by the server (kReleaseScript),
// over a new connection with a time limit of one second per step, so that a
// dead Redis delays nothing for long. Without waiting, the renewal thread is
// left to end on its own: it holds what it uses.
void NamespaceLock::release(bool waitForRenewal) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (s.released) return;
    s.released = true;
    s.stopping = true;
  }
  s.wake.notify_all();
  {
    StopSignalsHeld held;
    // A connection of its own: the renewal thread may be in the middle of a
    // command on the other one.
    auto connection = RedisConnection::open(s.address, RedisTimeouts{milliseconds(1000), milliseconds(1000)});
    if (connection) (void)(*connection)->command({"eval", kReleaseScript, "1", s.key, s.value});
  }
  if (!s.renewer.joinable()) return;
  if (waitForRenewal) {
    s.renewer.join();
  } else {
    s.renewer.detach();
  }
}

// The descriptor is opened with O_CLOEXEC, so that no child holds the lock;
// the flock ends when it is closed, or with the process.
Result<std::unique_ptr<WorkDirectoryLock>> WorkDirectoryLock::take(const std::string& directory,
                                                                   const LockWait& wait,
                                                                   milliseconds retryEvery) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unique_ptr<WorkDirectoryLock>();
  std::unique_ptr<WorkDirectoryLock> lock(new WorkDirectoryLock(fd));
  bool announced = false;
  auto announce = [&] {
    if (announced) return;
    logLine("Waiting for the work directory " + directory + ", in use by another run");
    announced = true;
  };
  Result<FlockWait> waited = waitForFlock(fd, directory, wait.limit, retryEvery, announce);
  if (!waited) return std::unexpected(waited.error());
  switch (*waited) {
    case FlockWait::taken:
      return lock;
    case FlockWait::timedOut:
      return fail("Could not take the work directory " + directory + " within " + wait.text +
                  ": in use by another run");
    case FlockWait::stopped:
      break;
  }
  return fail("Stopped while waiting for the work directory " + directory);
}

WorkDirectoryLock::~WorkDirectoryLock() { ::close(fd_); }

}  // namespace quorvane
