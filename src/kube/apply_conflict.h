// A server-side apply refused for fields that another manager owns: the API
// server's conflict message read into its (manager, field) pairs, and the
// lines that explain it. The API server words it
//   Apply failed with 1 conflict: conflict with MANAGER: FIELD
//   Apply failed with N conflicts: conflicts with MANAGER:
//   - FIELD
//   - FIELD
//   conflicts with MANAGER:
//   - FIELD
// MANAGER being the manager's name quoted as Go quotes it, then
// ` with subresource "NAME"` when it wrote through a subresource and, for a
// manager that updated rather than applied, ` using API_VERSION` (older
// servers add ` at TIME`). kubectl prints it after "error: " when it is the
// only error, bare among several, and adds its advice lines; neither names
// the object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"

namespace quorvane {

struct FieldConflict {
  std::string manager;  // the manager's name, unquoted ("kubectl-client-side-apply")
  std::string field;    // ".spec.replicas", ".spec.template.spec.containers[name=\"web\"].image"
  bool operator==(const FieldConflict&) const = default;
};

// The conflicts of `message` (one of splitKubectlMessages' messages, or the
// API server's message itself), in the message's order; nothing when it is
// not a conflict message: its first line must hold "Apply failed with "
// (after "error: ", "Error from server (Conflict): " or nothing). The lines
// after the conflicts (kubectl's advice) are ignored.
std::optional<std::vector<FieldConflict>> parseApplyConflicts(std::string_view message);

// One line per conflict, in order: "Not applied: REF (from SOURCE): FIELD is
// managed by MANAGER; remove it from the manifest or set forceConflicts: true
// to take it over", REF as kubeRef gives it, SOURCE as the pruning lines
// name a source ("local" or the repository's URI).
std::vector<std::string> notAppliedLines(const KubeObject& object, std::string_view source,
                                         const std::vector<FieldConflict>& conflicts);

}  // namespace quorvane
