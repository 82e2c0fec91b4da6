/*
 * Decides whether a run may go on and gives back what it holds. A stop signal outranks other
 * failures: checkpoint tests it before the namespace lock, and reportedAsStop replaces the error
 * of a failed run with it, while a success stays a success. Until holdNamespace stores a non-null
 * lock, checkpoint tests the signal alone.
 */
#include "run_locks.h"

#include "support/cancel.h"
#include "support/process.h"

namespace quorvane {

std::optional<Error> stopError() {
  int number = stopSignal();
  if (number == 0) return std::nullopt;
  return Error{"Stopped by signal: " + signalName(number)};
}

Result<void> reportedAsStop(Result<void> ended) {
  if (!ended) {
    if (auto stopped = stopError()) return std::unexpected(*stopped);
  }
  return ended;
}

RunLocks::~RunLocks() {
  if (namespaceLock_) namespaceLock_->release(false);
}

Result<void> RunLocks::takeWorkDirectory(const std::string& directory, const LockWait& wait) {
  auto taken = WorkDirectoryLock::take(directory, wait);
  if (!taken) return std::unexpected(taken.error());
  workDirectory_ = std::move(*taken);
  return {};
}

void RunLocks::holdNamespace(std::unique_ptr<DeploymentLock> lock, const std::string& namespaceName) {
  namespaceLock_ = std::move(lock);
  namespaceName_ = namespaceName;
}

Result<void> RunLocks::checkpoint() const {
  if (auto stopped = stopError()) return std::unexpected(*stopped);
  if (namespaceLock_) {
    if (auto why = namespaceLock_->lost()) {
      return fail("Lost the deployment lock of " + namespaceName_ + ": " + *why);
    }
  }
  return {};
}

void RunLocks::release() {
  if (namespaceLock_) namespaceLock_->release(true);
  // Once reset, the destructor finds no namespace lock, so release(false) does not follow
  // release(true).
  namespaceLock_.reset();
  workDirectory_.reset();
}

}  // namespace quorvane
