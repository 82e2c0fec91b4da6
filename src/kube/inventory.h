// The inventory of applied objects that -prune keeps in Redis: per namespace
// and source, which objects earlier runs applied, so that an object the
// manifests no longer contain can be found and deleted. Also the pruneMax
// limit. Nothing here talks to the cluster (see prune.h).
//
// Values live in the run's store, one per namespace and source, under the
// keys inventory_store.h gives them.
// Value (text, one line feed after every line):
//   quorvane-objects v1
//   STATE<TAB>ORDER<TAB>APIVERSION<TAB>KIND<TAB>NAMESPACE<TAB>NAME[<TAB>WAVE]
//   ...
// STATE is "current" (the source contained the object when it was last
// applied) or "pending" (it did once, no longer does, and the object waits
// to be pruned); ORDER is the decimal sequence number of the object's last
// application (no leading zero), increasing across the whole namespace (the
// deletes go from the highest down), at most kMaxInventoryOrder; NAMESPACE
// is metadata.namespace as written, empty when the manifest gave none;
// WAVE, the wave of an ordered run (applyOrder "kinds") that applied the
// object, is written only when it is not 0 (in decimal, no leading zero or
// plus sign), so that values stay as they were unless such a run wrote them
// (a missing WAVE reads as 0). The current lines come first. A value that
// does not read exactly so is damaged.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/inventory_store.h"
#include "kube/object.h"
#include "support/error.h"

namespace quorvane {

// The highest order a value may hold: what the writer may give and the
// reader accepts.
inline constexpr long long kMaxInventoryOrder = 999'999'999'999'999'999;

// One recorded object.
struct InventoryEntry {
  KubeObject object;
  long long order = 0;
  int wave = 0;
  bool operator==(const InventoryEntry&) const = default;
};
struct InventoryValue {
  std::vector<InventoryEntry> current;
  std::vector<InventoryEntry> pending;
  bool operator==(const InventoryValue&) const = default;
};

// The value format above. encode fails for a field holding a tab, line feed
// or carriage return, an empty apiVersion, kind or name, or an order outside
// 0 to kMaxInventoryOrder: "cannot record KIND/NAME: WHY". decode's errors:
// "line N: WHY".
[[nodiscard]] Result<std::string> encodeInventoryValue(const InventoryValue& value);
[[nodiscard]] Result<InventoryValue> decodeInventoryValue(std::string_view text);

// Whether two records name the same object in namespace `namespaceName`:
// same API group (the version does not matter: one object is served under
// several), kind and name, and the same namespace once an empty one is read
// as `namespaceName`.
bool sameObject(const KubeObject& a, const KubeObject& b, const std::string& namespaceName);

// An object the run may prune: in the inventory, contained by no source of
// the run.
struct PruneCandidate {
  KubeObject object;
  std::string source;  // the key's source: "local" or the URI
  long long order = 0;
  int wave = 0;  // of its latest application
};

// The namespace's inventory as one run sees and changes it.
class Inventory {
 public:
  // Reads every value of the namespace from `store` (which must outlive
  // the inventory); called before the run applies anything, so that
  // objectsBeforeRun() counts what earlier runs left.
  // Errors: the store's; "Damaged inventory KEY: line N: WHY" (KEY as the
  // store shows it) for a value that does not read (a damaged value must
  // stop the run: guessing could delete what is still wanted); "Cannot
  // record more objects in the inventory of NAMESPACE: KEY holds order
  // 999999999999999999, the highest it can hold" when no order is left to
  // give (before the run changes anything).
  [[nodiscard]] static Result<Inventory> load(KeyValueStore& store, std::string namespaceName);

  // M of the limit: the distinct objects the inventory held when loaded.
  std::size_t objectsBeforeRun() const { return objectsBeforeRun_; }

  // After `source` was applied in this run: `applied` (in the order of
  // application) become its current objects, numbered after everything
  // recorded so far; its former objects that it no longer contains become
  // pending. A second call for one source in a run adds to the first. With
  // `complete` false (a file of the source could not be read for its
  // objects) the former objects stay current too: what the source still
  // contains is not known, and a guess could delete a wanted object. The
  // value is written at once. `waves`, when not empty, holds the wave each
  // of `applied` was applied in (an ordered run); otherwise every wave is 0.
  // Errors: encode's, the store's; "Cannot record
  // more objects in the inventory of NAMESPACE: SOURCE's N objects would
  // need orders past 999999999999999999" (nothing recorded or written).
  [[nodiscard]] Result<void> recordSource(const std::string& source, const std::vector<KubeObject>& applied,
                                          bool complete = true, const std::vector<int>& waves = {});

  // A source of this run that was not applied (its commit is already
  // deployed): it still contains its current objects. Writes nothing.
  void keepSource(const std::string& source);

  // The objects of the inventory (current or pending, in any key) that no
  // source of this run (recorded or kept) contains as current; one entry per
  // object (the latest application), highest order first. A source that is
  // not part of the run (a repository dropped from the configuration)
  // contains nothing.
  std::vector<PruneCandidate> candidates() const;

  // After pruning: removes `gone` (deleted, or found missing) from every
  // key, and drops pending entries that a source of this run contains again.
  // Rewrites only changed keys; a key left empty is removed.
  // Errors: encode's, the store's.
  [[nodiscard]] Result<void> forget(const std::vector<KubeObject>& gone);

  const std::map<std::string, InventoryValue>& values() const { return values_; }
  // The store the inventory lives in.
  const KeyValueStore& store() const { return records_.store(); }

 private:
  Inventory(KeyValueStore& store, std::string namespaceName)
      : records_(store, namespaceName), namespace_(std::move(namespaceName)) {}
  // The identities of the objects that the sources of this run contain.
  std::unordered_set<std::string> containedByRun() const;
  Result<void> store(const std::string& source);
  // "Cannot record more objects in the inventory of NAMESPACE: WHY".
  std::string cannotRecord(const std::string& why) const;

  InventoryRecords records_;
  std::string namespace_;
  std::map<std::string, InventoryValue> values_;  // by source
  std::set<std::string> recorded_;                // recorded in this run
  std::set<std::string> kept_;                    // skipped in this run
  std::size_t objectsBeforeRun_ = 0;
  long long nextOrder_ = 1;
};

// Why an object is never pruned, where that needs no cluster: "in namespace
// OTHER" for an object applied to another namespace, "it holds data" for a
// PersistentVolumeClaim; nothing otherwise.
std::optional<std::string> keptWithoutAsking(const KubeObject& object, const std::string& namespaceName);

// The configuration's pruneMax.
struct PruneLimit {
  bool percentage = true;
  long long value = 50;  // a count, or a percentage from 0 to 100
  std::string text;      // as configured ("50%" by default), for messages
};

// Reads pruneMax: a whole count ("10", "0") or a whole percentage from 0% to
// 100% ("50%"); empty text or "<no value>" means "50%". Errors:
// `Invalid pruneMax "TEXT": WHY; write it as a count such as "10" or a
// percentage such as "50%"`.
[[nodiscard]] Result<PruneLimit> parsePruneMax(std::string_view configured);

// Whether deleting `count` of `total` objects stays within `limit`: a count
// caps it directly; a percentage allows at most floor(total * P / 100)
// objects, so the limit is never exceeded by rounding (50% of 3 allows 1).
// Error: "Refusing to prune N of M objects of NAMESPACE (pruneMax TEXT)".
[[nodiscard]] Result<void> checkPruneLimit(const PruneLimit& limit, std::size_t count, std::size_t total,
                                           const std::string& namespaceName);

}  // namespace quorvane
