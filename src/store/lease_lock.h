// The deployment lock of a namespace kept in the cluster: the Lease
// (coordination.k8s.io/v1) of its place (cluster_names.h), read and written
// whole through kubectl (kube/kubectl_object.h).
//
// The Lease holds spec.holderIdentity (the run's token; empty: free),
// leaseDurationSeconds (15), acquireTime (when the holder took it: "since"
// in the messages), renewTime and leaseTransitions, and the holder's host
// and pid in the annotations "quorvane/host" and "quorvane/pid". It is
// created when missing, taken with a replace carrying the resourceVersion
// read, renewed every 5 seconds the same way, and given back with a replace
// that empties holderIdentity: it is never deleted.
//
// Clocks of different machines are never compared: a Lease held by another
// run is taken over only once it has not changed (resourceVersion or
// renewTime) for its whole leaseDurationSeconds on this run's own monotonic
// clock, as Kubernetes' leader election does.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store/cluster_names.h"
#include "store/locks.h"
#include "support/error.h"

namespace quorvane {

// The Lease's timing: renewals, and the polls while another run holds it.
inline constexpr LeaseTiming kClusterLeaseTiming{std::chrono::milliseconds(15000),
                                                 std::chrono::milliseconds(5000),
                                                 std::chrono::milliseconds(1000)};

class LeaseLock final : public DeploymentLock {
 public:
  // Takes the lock of place.target, waiting up to wait.limit while another
  // run holds it (then logs once "Waiting for the deployment lock of TARGET,
  // held by HOLDER", LockHolder::describe). A renewal thread runs while it
  // is held.
  // Errors: "Could not take the deployment lock of TARGET within WAIT: held
  // by HOLDER"; "Stopped while waiting for the deployment lock of TARGET";
  // "The state namespace NAMESPACE does not exist" (the create was refused
  // as NotFound); "Could not take the deployment lock of TARGET: ERROR"
  // (kubectl's, with roleNeeded's line for Forbidden, or "the Lease NAME
  // cannot be read: WHY").
  [[nodiscard]] static Result<std::unique_ptr<LeaseLock>> take(const ClusterPlace& place,
                                                               const LockWait& wait,
                                                               LeaseTiming timing = kClusterLeaseTiming);
  ~LeaseLock() override;  // release()
  LeaseLock(const LeaseLock&) = delete;
  LeaseLock& operator=(const LeaseLock&) = delete;

  // "the lock was taken by HOLDER" or "the Lease was changed by another
  // writer" after a renewal's conflict; "the Lease was deleted"; "the lease
  // was not renewed for N seconds" (and ": ERROR", the last renewal's
  // failure, when there was one); "the lock was released".
  std::optional<std::string> lost() const override;

  // Ends the renewals (the one under way, a kubectl call of at most
  // renewEvery, is waited for either way), then empties holderIdentity if
  // the Lease still names this run, trying again over a renewal that came
  // between; SIGINT and SIGTERM do not reach these calls. A failure is
  // ignored: the Lease then ends on its own after leaseDurationSeconds.
  // Idempotent.
  void release(bool waitForRenewal = true) override;

  const LockHolder& holder() const override;

 private:
  struct Shared;
  explicit LeaseLock(std::shared_ptr<Shared> shared);
  static void renewLoop(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane
