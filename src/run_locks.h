// The locks a run holds, and the checkpoint that every step which changes
// the cluster or the state store passes before and after it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store/locks.h"
#include "support/error.h"

namespace quorvane {

// "Stopped by signal: NAME" once a stop was requested (support/cancel.h).
std::optional<Error> stopError();

// A failure that follows a stop request is reported as the stop: a kubectl
// ended by the forwarded signal, or a wait cut short, did not fail on its
// own. Called once the run's locks are released, as `ended` travels to main.
[[nodiscard]] Result<void> reportedAsStop(Result<void> ended);

// A run that ends well releases its locks with release(); otherwise the
// destructor does, quickly, as the error travels up to main, so that the next
// run can start at once (nothing is rolled back).
class RunLocks {
 public:
  RunLocks() = default;
  RunLocks(const RunLocks&) = delete;
  RunLocks& operator=(const RunLocks&) = delete;
  // The namespace lock first: the next run may then start while this process
  // closes the work directory's descriptor.
  ~RunLocks();

  // The lock of the work directory, when it can be opened: a run sharing it
  // waits; one that cannot open it writes nothing there and fails on the
  // first write. Errors: WorkDirectoryLock::take's.
  [[nodiscard]] Result<void> takeWorkDirectory(const std::string& directory, const LockWait& wait);

  // Holds `lock`, the deployment lock of `namespaceName` (none for a dry
  // run), from here to the end of the run.
  void holdNamespace(std::unique_ptr<DeploymentLock> lock, const std::string& namespaceName);

  // The run goes on only while nobody asked it to stop and it still holds
  // its namespace lock, so it never applies without holding it. Errors:
  // stopError's; "Lost the deployment lock of NAMESPACE: " + the lock's
  // lost().
  [[nodiscard]] Result<void> checkpoint() const;

  // The end of a run that succeeded, which waits for the lease's renewal to
  // end.
  void release();

 private:
  std::unique_ptr<WorkDirectoryLock> workDirectory_;
  std::unique_ptr<DeploymentLock> namespaceLock_;
  std::string namespaceName_;
};

}  // namespace quorvane
