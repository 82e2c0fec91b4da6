// The exit status of a dry run with -detailed-exitcode, which tells a
// merge-request gate whether the plan changes anything without it reading
// the plan document.
#pragma once

#include <cstddef>

namespace quorvane {

// What a finished plan would change, as its summary line and plan document
// count it.
struct PlanChanges {
  std::size_t changedManifests = 0;    // manifests kubectl diff found different
  std::size_t movingRepositories = 0;  // repositories whose commit would move
  std::size_t prunedObjects = 0;       // objects -prune would delete
  bool createNamespace = false;        // the namespace is missing and would be created
};

inline constexpr int kExitNoChanges = 0;
inline constexpr int kExitChanges = 3;

// kExitChanges (3) when the plan would change anything at all, kExitNoChanges
// (0) when it would change nothing. A failed run exits 1 and an option error
// 2 before any plan exists; this is only for a plan that was made.
int detailedExitStatus(const PlanChanges& changes);

}  // namespace quorvane
