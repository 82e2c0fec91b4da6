// The order in which -prune deletes with applyOrder "kinds": the reverse of
// the order of applying, so that nothing is deleted before what depends on
// it (a custom resource before its definition, a workload before its
// ServiceAccount, the objects of a later wave before those of an earlier one).
#pragma once

#include <vector>

#include "kube/inventory.h"

namespace quorvane {

// A candidate with the wave its object was last applied in.
struct WavedCandidate {
  PruneCandidate candidate;
  int wave = 0;
};

// `candidates` (as Inventory::candidates gives them: highest order first)
// sorted for deletion: the highest wave first; within a wave by the stage of
// the object's kind (stageOfKind) in reverse: webhooks, other, config,
// definitions; within that, in the order given. The stage is read from the
// kind rather than recorded: a List's items, applied in the stage of the
// first item, are deleted by their own kind, which never deletes a
// dependency before what needs it.
std::vector<PruneCandidate> reversePruneOrder(std::vector<WavedCandidate> candidates);

}  // namespace quorvane
