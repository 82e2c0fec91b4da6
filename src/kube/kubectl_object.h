// The deployment state's objects (ConfigMaps, a Lease) read and written
// whole through kubectl: `kubectl -n NS get RESOURCE NAME -o json`, and
// `kubectl -n NS create -f - -o json` or `replace -f - -o json` with the
// object on standard input. A replace carries the resourceVersion the object
// was read at, so that the API server refuses it (409 Conflict) when the
// object changed since. Nothing is logged here; the caller words its
// messages from the answer.
#pragma once

#include <string>
#include <string_view>

#include "support/process.h"

namespace quorvane {

struct KubectlAnswer {
  bool succeeded = false;
  std::string output;  // standard output: the object as JSON after a success
  // REASON of kubectl's first "Error from server (REASON): ..." line
  // ("NotFound", "Conflict", "AlreadyExists", "Forbidden", ...); empty when
  // there is none.
  std::string reason;
  // What went wrong, for messages: kubectl's standard error without its
  // "Warning: " lines, trimmed; when that is empty, how kubectl ended
  // ("exit status 1", "signal: killed"), "no answer from kubectl in time"
  // when it was killed at the deadline, or why it could not start.
  std::string error;
};

// `resource` as kubectl names it ("configmap", "leases.coordination.k8s.io").
KubectlAnswer kubectlGetObject(const std::string& namespaceName, std::string_view resource,
                               const std::string& name, const ProcessLimits& limits);

// `verb`: "create" or "replace"; `object`: its JSON.
KubectlAnswer kubectlWriteObject(const std::string& namespaceName, std::string_view verb,
                                 std::string_view object, const ProcessLimits& limits);

}  // namespace quorvane
