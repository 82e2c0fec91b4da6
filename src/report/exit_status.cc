/*
 * Reduces a finished plan to one of two statuses; one nonzero count or a namespace to create is
 * enough.
 */
#include "report/exit_status.h"

namespace quorvane {

int detailedExitStatus(const PlanChanges& changes) {
  const bool changesSomething = changes.changedManifests > 0 || changes.movingRepositories > 0 ||
                                changes.prunedObjects > 0 || changes.createNamespace;
  return changesSomething ? kExitChanges : kExitNoChanges;
}

}  // namespace quorvane
