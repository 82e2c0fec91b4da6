// The state a run keeps, wherever -redis or -state keeps it: the store as
// the run's mode sees it, the namespace's lock, and the view of its
// deployed commits, opened in that order (store, lock, then the store's
// records loaded).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "run.h"
#include "run_locks.h"
#include "run_mode.h"
#include "store/key_value_store.h"
#include "store/state.h"
#include "support/error.h"

namespace quorvane {

struct RunStores {
  std::unique_ptr<KeyValueStore> store;
  std::optional<DeployedCommits> commits;
};

// Whether the lock of `options` lives in the namespace deployed to (-state
// "kubernetes"), which must then exist before the lock is taken.
bool lockInTargetNamespace(const Options& options);

// Opens the store of -redis (options.redisAddr) or -state (options.state,
// already checked) as `mode` sees it, takes the lock of `namespaceName`
// through `mode` and holds it in `locks`, then loads the store.
// Errors: `connectPrefix` + the Redis address's or the connection's error;
// the cluster backend's openStore's as they are; the lock's
// (NamespaceLock::take's, LeaseLock::take's); KeyValueStore::load's.
[[nodiscard]] Result<RunStores> openStores(const Options& options, const std::string& namespaceName,
                                           const LockWait& wait, RunMode& mode, RunLocks& locks,
                                           const std::string& connectPrefix);

// openStores for a run without a configuration file (-clear-state,
// -import-state): the namespace of -namespace and the default lockWait.
// Errors: openStores' (the Redis ones without a prefix).
[[nodiscard]] Result<RunStores> openNamespaceStores(const Options& options, RunMode& mode, RunLocks& locks);

}  // namespace quorvane
