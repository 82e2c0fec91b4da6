// The store and the lock kept in the cluster (-state), through kubectl only:
// the state of the namespace deployed to, TARGET, in the two ConfigMaps of
// its place (cluster_names.h, config_map_records.h), its lock a Lease
// (lease_lock.h). The keys are those of Redis; each maps to one data key:
//   "quorvane/TARGET/URI"            the state ConfigMap, key recordKey(URI),
//                                    the value {"uri": URI, "commit": VALUE};
//   "quorvane-objects/TARGET/local"  the inventory ConfigMap, key "local";
//   "quorvane-objects/TARGET/URI"    the inventory ConfigMap, key recordKey(URI);
//                                    the annotation "quorvane/KEY" names URI,
//                                    which the inventory's value does not.
// An inventory value is kept as it is. shownKey is "CONFIGMAP/KEY".
//
// The records are read whole: the state's by load() (after the lock), the
// inventory's when a call first needs them; then read and list answer from
// what was read, and each write or removal is one write of its ConfigMap
// (config_map_records.h), which also refreshes what was read. A value is
// its own revision, as in Redis. clear removes the keys of one ConfigMap in
// one write, after logging "Removing: KEY" for each of them.
//
// Errors: ConfigMapRecords'; for a record that cannot be read, before any
// value of its ConfigMap is given: "Damaged state record CONFIGMAP/KEY: WHY"
// (WHY: parseStateRecord's, "not a repository's key", "its uri URI has
// another key"), "Damaged inventory CONFIGMAP/KEY: no repository is named
// for it" (no annotation, or one whose URI has another key) and "Damaged
// inventory CONFIGMAP/KEY: not a source's key"; "KEY is not a key of the
// state of TARGET" for a key of another namespace or kind. The store owns
// (ownsMessage) every error it returns.
#pragma once

#include <memory>
#include <string>

#include "store/backend.h"
#include "store/cluster_names.h"
#include "store/key_value_store.h"

namespace quorvane {

std::unique_ptr<KeyValueStore> newClusterStore(const ClusterPlace& place);

// The cluster as the backend of runs on `target` with `option`. openStore
// checks, in a shared namespace, that it exists (kubectl get namespace;
// "The state namespace NAMESPACE does not exist", or the probe's start
// error), then gives newClusterStore; takeLock is LeaseLock::take.
std::unique_ptr<StateBackend> newClusterBackend(const StateOption& option, const std::string& target);

}  // namespace quorvane
