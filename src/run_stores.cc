#include "run_stores.h"

#include "store/cluster_names.h"
#include "store/cluster_store.h"
#include "store/redis_store.h"

namespace quorvane {

bool lockInTargetNamespace(const Options& options) {
  if (options.state.empty()) return false;
  auto option = parseStateOption(options.state);
  return option && option->sharedNamespace.empty();
}

Result<RunStores> openStores(const Options& options, const std::string& namespaceName, const LockWait& wait,
                             RunMode& mode, RunLocks& locks, const std::string& connectPrefix) {
  std::unique_ptr<StateBackend> backend;
  std::string prefix;
  if (!options.state.empty()) {
    auto option = parseStateOption(options.state);
    if (!option) return std::unexpected(option.error());
    backend = newClusterBackend(*option, namespaceName);
  } else {
    auto address = redisAddressFromOption(options.redisAddr);
    if (!address) return fail(connectPrefix + address.error().message);
    backend = newRedisBackend(std::move(*address));
    prefix = connectPrefix;
  }
  auto opened = backend->openStore();
  if (!opened) return fail(prefix + opened.error().message);
  RunStores stores{mode.storeView(std::move(*opened)), std::nullopt};
  auto lock = mode.takeLock(*backend, namespaceName, wait);
  if (!lock) return std::unexpected(lock.error());
  locks.holdNamespace(std::move(*lock), namespaceName);
  if (Result<void> loaded = stores.store->load(); !loaded) return std::unexpected(loaded.error());
  stores.commits.emplace(*stores.store, namespaceName);
  return stores;
}

Result<RunStores> openNamespaceStores(const Options& options, RunMode& mode, RunLocks& locks) {
  auto wait = parseLockWait("");
  if (!wait) return std::unexpected(wait.error());
  return openStores(options, options.namespaceName, *wait, mode, locks, "");
}

}  // namespace quorvane
