// The run sequence: a deployment run from configuration to artifact, and the
// clear-state mode. Both end by returning: a failure comes back as the error
// whose text main writes as the run's last log line.
#pragma once

#include <optional>
#include <string>

#include "support/error.h"

namespace quorvane {

struct Options {
  std::string configFile;
  std::string redisAddr;
  // -state: keep the state in the cluster instead ("kubernetes" or
  // "kubernetes:NAMESPACE", see store/cluster_names.h); never with redisAddr.
  std::string state;
  // -import-state: the Redis address whose state of namespaceName is copied
  // into the cluster of `state`.
  std::string importState;
  std::string namespaceName;
  std::string artifact;
  bool clearState = false;
  // Show what the run would change, changing nothing: no namespace created,
  // no manifest applied (compared with the cluster instead), nothing written
  // to the state store, no artifact.
  bool dryRun = false;
  // -plan: with dryRun, the file that receives the plan as JSON.
  std::string planFile;
  // -prune: delete what earlier runs applied and the manifests no longer
  // contain (needs redisAddr).
  bool prune = false;
  // After the last apply, wait until the applied objects are ready and fail
  // the run if they are not (rollout.h); a dry run does not wait.
  bool wait = false;
};

// Runs a deployment. The locks it took are released before it returns, also
// after a failure (quickly then: one second per Redis step).
//
// With -state the state is kept in the cluster (store/cluster_store.h). With
// "kubernetes" the lock lives in the namespace deployed to, so the
// namespace is ensured first, then the lock is taken, then the state is
// read; otherwise (Redis, "kubernetes:NAMESPACE") the lock and the state
// come first.
//
// Errors, as shown to the user:
//   stateOptionsError's, before anything is done;
//   "-prune needs -redis: the list of applied objects is kept there" (and
//   not -state) and "-plan needs -dry-run", before anything is done;
//   "Stopped by signal: interrupt" (or "terminated") for every failure once a
//   stop was requested (support/cancel.h), and between steps after one;
//   "Lost the deployment lock of NAMESPACE: REASON" (NamespaceLock::lost)
//   before a step that changes the cluster or the state store;
//   "Missing required field: config"; readSettingsFile's (parseConfig's;
//   invalidNamespaceMessage; parseLockWait's; parsePruneMax's;
//   parseWaitSettings', with or without -wait); `Unsafe work directory
//   "DIR": ...`;
//   WorkDirectoryLock::take's and NamespaceLock::take's;
//   "Failed to connect to redis: " + the address's or the connection's error;
//   with -state, newClusterBackend's openStore's, LeaseLock::take's and
//   the cluster store's load's (before the namespace with
//   "kubernetes:NAMESPACE", after it with "kubernetes");
//   the namespace probe's start error (dry run) or kubeCreateNamespace's;
//   the local folder's listing error ("open DIR: ...", "readdirent DIR: ...");
//   "Failed to apply kubernetes config: " + the step's error (after
//   "Failed to apply file:" and the file's content are logged);
//   with -prune, Inventory::load's (before the namespace) and
//   InventoryStep's; the working copy's Git errors and "getwd: ...";
//   deployRepositories'; with applyOrder "kinds", after every source was
//   rendered, kindsOrder's (its reading and planning, a definition not
//   established within crdTimeout, a wave's wait with -wait; see
//   kinds_order.h, run_mode.h); with -wait, waitForRollout's, after the last
//   apply (the commits recorded by then stay recorded); with -prune,
//   pruneObjects' (after everything else succeeded, the wait included,
//   before the artifact); with -plan, writePlanDocument's; writeArtifact's.
[[nodiscard]] Result<void> runDeployment(const Options& options);

// Forgets every deployed commit of options.namespaceName in the Redis server
// at options.redisAddr (or the cluster of -state), then its inventory of
// applied objects (the keys "quorvane-objects/NAMESPACE/*"); with
// options.dryRun, only logs "Would remove: KEY" for each. Holds the
// namespace's deployment lock unless it is a dry run.
// Errors: stateOptionsError's; "-clear-state needs -redis: ..." (without
// -state), "-clear-state needs -namespace: ..." and invalidNamespaceMessage,
// whatever was requested; then, reported as
// "Stopped by signal: ..." once a stop was requested: the address's and the
// connection's errors; NamespaceLock::take's; the lock loss as for
// runDeployment; DeployedCommits::clear's; InventoryRecords::clear's.
[[nodiscard]] Result<void> runClearState(const Options& options);

// What -state and -redis together, or a -state that does not read, make of
// any run: "-state and -redis cannot be used together"; parseStateOption's.
std::optional<Error> stateOptionsError(const Options& options);

}  // namespace quorvane
