// The deletion of what -prune finds: the candidates of the inventory are read
// from the cluster once, filtered by the rules of what is never pruned,
// checked against pruneMax, then deleted one by one (a dry run only lists
// them). kubectl is the one found on PATH, run as kube/kubectl.h runs it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kube/inventory.h"
#include "support/error.h"

namespace quorvane {

struct PruneSettings {
  std::string namespaceName;
  PruneLimit limit;
  bool dryRun = false;
  // applyOrder "kinds": delete in the reverse of the order of applying
  // (reversePruneOrder, kube/prune_order.h) rather than by order alone.
  bool reverseKinds = false;
};

// An object pruned (or, in a dry run, that would be), as the log names it.
struct PrunedObject {
  std::string ref;     // kubeRef of the object
  std::string source;  // "local" or the repository's URI, password masked
};

// Called before each delete; an error stops the pruning there (the run was
// asked to stop, or lost its lock).
using BeforeDelete = std::function<Result<void>()>;

// Prunes inventory.candidates(), after the whole run succeeded:
//  1. a candidate applied to another namespace is kept: "Not pruning REF: in
//     namespace OTHER";
//  2. the others are read by their kinds, with "kubectl -n NS get
//     TYPE,TYPE,... -o json" (kind_read.h: one call, none when there are no
//     candidates, another after a type the server does not serve). A
//     non-zero exit is accepted only when every error on kubectl's standard
//     error (warnings are none) reports an object not found; its List (or a
//     single object, or nothing) then counts. A candidate absent from the
//     answers, or of a type not served, is gone; an item without
//     metadata.namespace is cluster-scoped and kept, "Not pruning REF:
//     cluster-scoped"; a PersistentVolumeClaim is kept, "Not pruning REF: it
//     holds data";
//  3. the rest (N) is checked with checkPruneLimit against
//     inventory.objectsBeforeRun() (M); a refusal deletes and writes nothing;
//  4. each, highest order first (with settings.reverseKinds, highest wave
//     first and within a wave by stage in reverse), is deleted with "kubectl -n NS delete REF
//     --ignore-not-found=true --wait=false" and logged "Pruned: REF (applied
//     from SOURCE)"; then the deleted and gone objects leave the inventory
//     (inventory.forget), also when a delete failed.
// Dry run: step 4 logs "Would prune: REF (applied from SOURCE)" for each
// instead, before the limit is checked, and nothing is deleted or written.
// Returns the objects pruned (or that would be), in order.
// Errors:
//   "Failed to read the objects to prune: WHY": WHY is kubectl's start
//   error; "exit status N" or "signal: NAME" when it failed otherwise than
//   by objects not found or a type not served (after logging "Command
//   'kubectl -n NS get TYPE,... -o json' returned with non-zero code: WHY"
//   and its trimmed standard error); or what made its answer unreadable (simdjson's text, "no List
//   in kubectl's answer", "an item without apiVersion, kind or
//   metadata.name in kubectl's answer");
//   checkPruneLimit's refusal;
//   the error of `beforeDelete`;
//   "Failed to prune REF: WHY" when a delete fails (WHY as for the read;
//   the command line and standard error are logged likewise);
//   inventory.forget's.
[[nodiscard]] Result<std::vector<PrunedObject>> pruneObjects(Inventory& inventory,
                                                             const PruneSettings& settings,
                                                             const BeforeDelete& beforeDelete = {});

}  // namespace quorvane
