// The one store of a run's state: text values under text keys. The deployed
// commits and the inventory of applied objects are views of it by key prefix
// (state.h, inventory_store.h). Redis keeps it (redis_store.h), or the
// cluster (cluster_store.h); a dry run sees it through a view that writes
// nothing (dry_run_store.h).
//
// Keys are written as the Redis keys are ("quorvane/NAMESPACE/URI",
// "quorvane-objects/NAMESPACE/SOURCE"); a store kept elsewhere maps them to
// its own records and names them its own way in the log (shownKey).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quorvane {

// A value with the revision it was read at: a token only the store that
// gave it understands, handed back to write only if unchanged.
struct StoredValue {
  std::string value;
  std::string revision;
  bool operator==(const StoredValue&) const = default;
};

// When a write may happen.
struct WriteCondition {
  enum class Kind { always, ifAbsent, ifUnchanged };
  Kind kind = Kind::always;
  std::string revision;  // ifUnchanged: the revision the key was read at

  static WriteCondition absent() { return {Kind::ifAbsent, {}}; }
  static WriteCondition unchanged(std::string revision) {
    return {Kind::ifUnchanged, std::move(revision)};
  }
};

// Calls are made one at a time from one thread.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  // The value under `key`, or nothing when there is none. Errors: the
  // store's (see the implementation).
  [[nodiscard]] virtual Result<std::optional<StoredValue>> read(const std::string& key) = 0;

  // Writes `value` under `key` when `condition` holds: always, only when
  // the key is absent, or only when its revision is still the one given.
  // Returns whether it wrote; a condition that did not hold writes nothing
  // and is not an error. Errors: the store's.
  [[nodiscard]] virtual Result<bool> write(const std::string& key, const std::string& value,
                                           const WriteCondition& condition = {}) = 0;

  // Removes `key`; a missing key is no error. Errors: the store's.
  [[nodiscard]] virtual Result<void> remove(const std::string& key) = 0;

  // The keys that begin with `prefix`, in the store's own order. Errors:
  // the store's.
  [[nodiscard]] virtual Result<std::vector<std::string>> list(const std::string& prefix) = 0;

  // `key` as a log line shows it, a password in it masked.
  virtual std::string shownKey(const std::string& key) const = 0;

  // Called once the run holds its namespace's lock (a dry run: where it
  // would take it), before anything is applied: a store that reads its
  // records whole reads them here, so that one that cannot be read stops
  // the run before it changes anything. Errors: the store's. By default it
  // does nothing.
  [[nodiscard]] virtual Result<void> load() { return {}; }

  // The store as a caller's message names it: "redis", "the cluster".
  virtual std::string_view place() const = 0;

  // Whether `error` is one of this store's own that already says in full
  // what failed (the cluster's "Failed to record the state of NAMESPACE:
  // ..."), to be reported as it is (storeFailure). By default none is.
  virtual bool ownsMessage(const Error& error) const;

  // For -clear-state: removes `keys` in their order, logging "Removing:
  // KEY" (shownKey) before each; a dry run's view logs "Would remove: KEY"
  // instead and removes nothing. Errors: remove's (the keys before the
  // failing one are gone, those after it are kept).
  [[nodiscard]] virtual Result<void> clear(const std::vector<std::string>& keys);
};

// The value under `key` without its revision, or nothing. Errors: read's.
[[nodiscard]] Result<std::optional<std::string>> readValue(KeyValueStore& store, const std::string& key);

// The error a caller reports when `error` ended its work with `store`:
// `what`, the store's place and the error ("Failed to record the deployed
// commit of URI in" + " redis: TEXT"), or the error alone when the store
// owns its message.
Error storeFailure(const KeyValueStore& store, std::string_view what, const Error& error);

// Writes `value` under `key` whatever it holds. Errors: write's.
[[nodiscard]] Result<void> writeValue(KeyValueStore& store, const std::string& key,
                                      const std::string& value);

}  // namespace quorvane
