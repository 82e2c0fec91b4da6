// Where a run keeps its state: the store of its records and the deployment
// locks of namespaces, both in one place (a Redis server, or the cluster). A
// run opens the store once and, unless it is a dry run, takes its
// namespace's lock, then loads the store (KeyValueStore::load).
#pragma once

#include <memory>
#include <string>

#include "store/key_value_store.h"
#include "store/locks.h"
#include "support/error.h"

namespace quorvane {

class StateBackend {
 public:
  virtual ~StateBackend() = default;

  // The store, over one connection kept for its whole life.
  // Errors: the implementation's (see newRedisBackend).
  [[nodiscard]] virtual Result<std::unique_ptr<KeyValueStore>> openStore() = 0;

  // Takes the deployment lock of `namespaceName`, waiting up to wait.limit
  // while another run holds it. Errors: the implementation's (see
  // NamespaceLock::take).
  [[nodiscard]] virtual Result<std::unique_ptr<DeploymentLock>> takeLock(
      const std::string& namespaceName, const LockWait& wait) = 0;
};

}  // namespace quorvane
