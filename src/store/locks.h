// The locks that keep runs apart: the deployment lock of a namespace, in
// Redis so that runs on any machine see it, and the lock of a work directory,
// a flock so that runs on one machine sharing it never overlap.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "store/redis_connection.h"
#include "support/error.h"

namespace quorvane {

// How long a run waits for a lock that another run holds.
struct LockWait {
  std::chrono::milliseconds limit{0};
  std::string text;  // as configured ("10m" by default), for messages
};

// Reads the configuration's lockWait (see parseDuration); empty text or
// "<no value>" means "10m", "0s" does not wait. Errors: `Invalid lockWait
// "TEXT": WHY; write it as "90s", "10m" or "1h30m"` (not a duration, negative).
[[nodiscard]] Result<LockWait> parseLockWait(std::string_view configured);

// Lease timing of a namespace lock; tests shorten it.
struct LeaseTiming {
  std::chrono::milliseconds lease{15000};
  std::chrono::milliseconds renewEvery{5000};
  std::chrono::milliseconds retryEvery{250};  // while waiting for another run
};

// Why a lease last renewed at `lastRenewal` can no longer be trusted to be
// held, or nothing while it can: "the lease was not renewed for N seconds",
// once it is older than the lease less a fifth of the renewal period (a
// renewal may be stuck in a call that ends at its time-out).
std::optional<std::string> staleLease(std::chrono::steady_clock::time_point lastRenewal,
                                      const LeaseTiming& timing);

// Who holds a namespace lock: its key's value is
// "host=HOST pid=PID since=UNIXSECONDS token=TOKEN" (token: random, per run).
struct LockHolder {
  std::string host;
  long long pid = 0;
  std::time_t since = 0;
  std::string token;
  // "HOST pid PID since YYYY/MM/DD HH:MM:SS" (local time; "?" for what is unknown).
  std::string describe() const;
};
// This run as a lock holder: its host name ("localhost" when it has none),
// its pid and a fresh random token; `since` is left for the taker.
LockHolder thisRunAsHolder();
std::string encodeLockHolder(const LockHolder& holder);
LockHolder decodeLockHolder(std::string_view value);  // missing fields stay empty or 0

// Starts `renew`, the renewal of a lock's lease, on a thread that never
// handles SIGINT or SIGTERM: they stay with the thread that runs the
// deployment. Errors: "cannot start renewing the lease: TEXT".
[[nodiscard]] Result<std::thread> startRenewal(std::function<void()> renew);

// The deployment lock of a namespace as a run holds it, wherever it is kept
// (see StateBackend::takeLock).
class DeploymentLock {
 public:
  virtual ~DeploymentLock() = default;

  // Why the lock can no longer be trusted to be held, or nothing while it
  // is (the texts: the implementation's).
  virtual std::optional<std::string> lost() const = 0;

  // Gives the lock up; a failure is ignored (the lease then ends on its
  // own). Idempotent. With waitForRenewal false it does not wait for the
  // renewal under way (for a run that failed).
  virtual void release(bool waitForRenewal = true) = 0;

  // This run, as the lock records its holder.
  virtual const LockHolder& holder() const = 0;
};

// The deployment lock of a namespace in Redis: the key
// "quorvane-lock/NAMESPACE", outside the keys that clearing the state
// removes. A thread renews the lease over a connection of its own while the
// lock is held.
class NamespaceLock final : public DeploymentLock {
 public:
  // Takes the lock, waiting up to wait.limit while another run holds it (then
  // logs once "Waiting for the deployment lock of NAMESPACE, held by HOLDER").
  // Errors: "Could not take the deployment lock of NAMESPACE within WAIT: held
  // by HOLDER"; "Stopped while waiting for the deployment lock of NAMESPACE"
  // (support/cancel.h); "Could not take the deployment lock of NAMESPACE:
  // ERROR" when Redis fails.
  [[nodiscard]] static Result<std::unique_ptr<NamespaceLock>> take(const RedisAddress& address,
                                                                   const std::string& namespaceName,
                                                                   const LockWait& wait,
                                                                   LeaseTiming timing = {});
  ~NamespaceLock() override;  // release()
  NamespaceLock(const NamespaceLock&) = delete;
  NamespaceLock& operator=(const NamespaceLock&) = delete;

  // Why the lock can no longer be trusted to be held, or nothing while it is:
  // "cannot renew the lease: ERROR", "the lease expired", "the lease expired
  // and the lock was taken by HOLDER", "the lease was not renewed for N
  // seconds", "the lock was released".
  std::optional<std::string> lost() const override;

  // Deletes the key if it still holds this run's token, with a limit of one
  // second per Redis step and SIGINT and SIGTERM held back; a failure is
  // ignored (the lease then ends on its own). Idempotent. With waitForRenewal
  // false it does not wait for the renewal thread (for a run that failed).
  void release(bool waitForRenewal = true) override;

  const LockHolder& holder() const override;

 private:
  struct Shared;
  explicit NamespaceLock(std::shared_ptr<Shared> shared);
  static void renewLoop(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

// An exclusive flock on a work directory itself (no file is added to it),
// released with the object; children never inherit it.
class WorkDirectoryLock {
 public:
  // Waits up to wait.limit while another run holds it (then logs once
  // "Waiting for the work directory DIRECTORY, in use by another run").
  // Returns no lock when the directory cannot be opened (the run's first write
  // there reports that). Errors: "Could not take the work directory DIRECTORY
  // within WAIT: in use by another run"; "Stopped while waiting for the work
  // directory DIRECTORY"; "flock DIRECTORY: TEXT".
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
