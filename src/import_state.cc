/*
 * Copies the stored state of one namespace in two phases. runImportState() refuses unusable
 * options first; then importState() has readRedisState() load the entries into memory, and only
 * afterwards opens the destination and writes them one by one. The mode picked from dryRun goes
 * into opening the stores, so one loop serves both the real copy and the rehearsal.
 */
#include "import_state.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kube/kubectl.h"
#include "run_locks.h"
#include "run_mode.h"
#include "run_stores.h"
#include "store/inventory_store.h"
#include "store/redis_store.h"
#include "store/state.h"
#include "support/log.h"
#include "support/url.h"

namespace quorvane {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Every key of the namespace in Redis with its value: the deployed commits,
// then the inventory, each in key order.
Result<Entries> readRedisState(const Options& options) {
  auto address = redisAddressFromOption(options.importState);
  if (!address) return fail("Failed to connect to redis: " + address.error().message);
  auto source = openRedisStore(*address);
  if (!source) return fail("Failed to connect to redis: " + source.error().message);
  const std::string failed = "Failed to read the state of " + options.namespaceName + " from redis: ";
  Entries entries;
  // The empty last argument leaves a bare prefix to list by: for a namespace web, "quorvane/web/"
  // and then "quorvane-objects/web/".
  for (const std::string& prefix :
       {stateKey(options.namespaceName, ""), inventoryKey(options.namespaceName, "")}) {
    auto keys = (*source)->list(prefix);
    if (!keys) return fail(failed + keys.error().message);
    std::sort(keys->begin(), keys->end());
    for (const std::string& key : *keys) {
      auto value = readValue(**source, key);
      if (!value) return fail(failed + value.error().message);
      if (*value) entries.emplace_back(key, std::move(**value));  // gone since the listing
    }
  }
  return entries;
}

Result<void> importState(const Options& options) {
  // Reading ends before the destination is opened, so a Redis failure leaves the cluster as it
  // was.
  auto entries = readRedisState(options);
  if (!entries) return std::unexpected(entries.error());
  std::unique_ptr<RunMode> mode = options.dryRun ? planningMode("") : applyingMode(false);
  RunLocks locks;
  auto stores = openNamespaceStores(options, *mode, locks);
  if (!stores) return std::unexpected(stores.error());
  for (const auto& [key, value] : *entries) {
    // Asked before each write, so the copy can end between two keys. Entries written by then stay:
    // nothing here rolls them back.
    if (Result<void> going = locks.checkpoint(); !going) return going;
    if (Result<void> written = writeValue(*stores->store, key, value); !written) {
      // The write takes the key unchanged; only messages mask it, as a URL in it may hold a
      // password.
      return std::unexpected(storeFailure(*stores->store, "Failed to import " + redactUrl(key) + " into",
                                          written.error()));
    }
    logLine({options.dryRun ? "Would import:" : "Imported:", redactUrl(key)});
  }
  locks.release();
  return {};
}

}  // namespace

Result<void> runImportState(const Options& options) {
  if (auto wrong = stateOptionsError(options)) return std::unexpected(*wrong);
  if (options.state.empty()) return fail("-import-state needs -state: the cluster to copy the state into");
  if (options.namespaceName.empty()) {
    return fail("-import-state needs -namespace: the namespace whose state to copy");
  }
  if (!validNamespace(options.namespaceName)) return fail(invalidNamespaceMessage(options.namespaceName));
  if (!options.configFile.empty()) return fail("-import-state deploys nothing: leave out -config");
  if (options.clearState) return fail("-import-state and -clear-state cannot be used together");
  // Option errors have returned above as they are; only a failure of the copy itself can be
  // reported as a stop.
  return reportedAsStop(importState(options));
}

}  // namespace quorvane
