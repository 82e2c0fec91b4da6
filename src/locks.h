// The locks that keep runs apart: the deployment lock of a namespace, kept in
// Redis so that runs on different machines see it, and the lock of a work
// directory, kept by the kernel so that runs on one machine sharing it never
// overlap.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "redis_connection.h"
#include "support/error.h"

namespace quorvane {

// How long a run waits for a lock that another run holds.
struct LockWait {
  std::chrono::milliseconds limit{0};
  std::string text;  // as configured ("10m" by default), for messages
};

// Reads the configuration's lockWait: a duration such as "90s", "10m" or
// "1h30m" (see parseDuration); empty text or "<no value>" means "10m", and
// "0s" does not wait at all. Errors: `Invalid lockWait "TEXT": WHY; write it
// as "90s", "10m" or "1h30m"` for text that is not a duration or is negative.
[[nodiscard]] Result<LockWait> parseLockWait(std::string_view configured);

// Lease timing of a namespace lock. The defaults are the tool's; tests shorten
// them.
struct LeaseTiming {
  std::chrono::milliseconds lease{15000};  // how long the key lives unless renewed
  std::chrono::milliseconds renewEvery{5000};
  std::chrono::milliseconds retryEvery{250};  // how often a waiting run tries again
};

// Who holds a namespace lock, as its key's value tells.
struct LockHolder {
  std::string host;
  long long pid = 0;
  std::time_t since = 0;  // when it took the lock
  std::string token;      // random, unique to the holding run
  // "HOST pid PID since YYYY/MM/DD HH:MM:SS" (local time).
  std::string describe() const;
};

// The key's value: "host=HOST pid=PID since=UNIXSECONDS token=TOKEN".
std::string encodeLockHolder(const LockHolder& holder);
// Reads such a value; fields it lacks stay empty or zero ("?" when described).
LockHolder decodeLockHolder(std::string_view value);

// The deployment lock of one namespace: the Redis key "quorvane-lock/NAMESPACE"
// (outside the "quorvane/NAMESPACE/*" keys that clearing the state removes),
// holding a value that names this run. While it is held, a thread renews the
// lease over a connection of its own.
class NamespaceLock {
 public:
  // Takes the lock with SET NX and an expiry of the lease. When another run
  // holds it, logs once "Waiting for the deployment lock of NAMESPACE, held by
  // HOLDER" and tries again every timing.retryEvery until wait.limit has
  // passed (a limit of zero tries once and logs nothing).
  // Errors: "Could not take the deployment lock of NAMESPACE within WAIT: held
  // by HOLDER" when the time ran out; "Stopped while waiting for the
  // deployment lock of NAMESPACE" when a stop was requested (support/cancel.h);
  // "Could not take the deployment lock of NAMESPACE: ERROR" when Redis fails
  // (the connection's or the server's error).
  [[nodiscard]] static Result<std::unique_ptr<NamespaceLock>> take(const RedisAddress& address,
                                                                   const std::string& namespaceName,
                                                                   const LockWait& wait,
                                                                   LeaseTiming timing = {});
  // Releases the lock (see release()).
  ~NamespaceLock();
  NamespaceLock(const NamespaceLock&) = delete;
  NamespaceLock& operator=(const NamespaceLock&) = delete;

  // Why the lock can no longer be trusted to be held, or nothing while it
  // is: a renewal failed ("cannot renew the lease: ERROR"), found the key gone
  // ("the lease expired") or held by another run ("the lease expired and the
  // lock was taken by HOLDER"), or no renewal succeeded for most of a lease
  // ("the lease was not renewed for N seconds").
  std::optional<std::string> lost() const;

  // Stops renewing and deletes the key if it still holds this run's token
  // (compared and deleted atomically by the server), over a new connection
  // with a time limit of one second per step, so that a dead Redis delays
  // nothing for long; a failure is ignored, and the lease then ends on its
  // own. SIGINT and SIGTERM are held back meanwhile so that they cannot cut
  // it short. Idempotent. With waitForRenewal false it does not wait for the
  // renewal thread to end (for a process about to exit).
  void release(bool waitForRenewal = true);

  const LockHolder& holder() const;

 private:
  struct Shared;
  explicit NamespaceLock(std::shared_ptr<Shared> shared);
  static void renewLoop(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

// An exclusive lock on a work directory, taken with flock on the directory
// itself (so no file is added to it), released when the object goes away or
// the process ends. The descriptor is closed on exec: children never hold it.
class WorkDirectoryLock {
 public:
  // Locks `directory`. When another run holds it, logs once "Waiting for the
  // work directory DIRECTORY, in use by another run" and tries again every
  // `retryEvery` until wait.limit has passed. Returns nothing (no lock) when
  // the directory cannot be opened: then nothing can be written into it
  // either, and the run reports that where it writes. Errors: "Could not take
  // the work directory DIRECTORY within WAIT: in use by another run";
  // "Stopped while waiting for the work directory DIRECTORY"; "flock
  // DIRECTORY: TEXT" for any other failure.
  [[nodiscard]] static Result<std::unique_ptr<WorkDirectoryLock>> take(
      const std::string& directory, const LockWait& wait,
      std::chrono::milliseconds retryEvery = std::chrono::milliseconds(250));
  ~WorkDirectoryLock();
  WorkDirectoryLock(const WorkDirectoryLock&) = delete;
  WorkDirectoryLock& operator=(const WorkDirectoryLock&) = delete;

 private:
  explicit WorkDirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quorvane
