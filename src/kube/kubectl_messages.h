// kubectl's standard error read as messages, and what a message names: the
// file of a batch directory, or the object. kubectl keeps going after an
// object fails and prints every error at the end, one message after another;
// some messages span lines (an Invalid object's field errors, the patch
// that could not be applied, a server-side apply conflict and its advice),
// and the errors of reading the files come as one "[A, B, C]" list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"

namespace quorvane {

struct KubectlMessage {
  std::string text;   // its lines joined by "\n", without a final line feed
  bool note = false;  // a warning ("Warning: ", "warning: ") or a log line of
                      // kubectl's own ("I0102 ...", "W0102 ..."), not an error
};

// The lines of kubectl's `text`, in order, without their line feeds and
// carriage returns; blank lines are dropped.
std::vector<std::string_view> kubectlLines(std::string_view text);

// The messages of `errors`, in order. A line continues the message before it
// when it is one of kubectl's continuation lines: it begins with "* ", "- ",
// two spaces, "Resource: ", "Name: ", "from server for: ", "for: ", "to:",
// "{" (a patch), "conflicts with ", "Please review the fields above",
// "are the ways you can resolve", "See http" or "ensure CRDs are installed
// first"; any other line begins a message, so that a line of an unknown form
// is never taken for part of another file's error. The lines are
// kubectlLines'. A message "[A, B, ...]" (possibly after
// "error: ") becomes one message per element, the list cut before each ", "
// that a known element follows: "error parsing ", "error validating ",
// "unable to decode ", "unable to recognize ", "resource mapping not found
// for name: ", "unable to connect to a server to handle ", "the namespace
// from the provided object ", "open ", "error when ", "Error from server",
// "error reading ".
std::vector<KubectlMessage> splitKubectlMessages(std::string_view errors);

// The link of the batch directory `dir` (as createBatchDirectory returned
// it) that `text` names first as "DIR/LINK": LINK runs up to a quote, a
// colon, a space, a comma, a bracket or the end. Nothing when none.
std::optional<std::string> batchLinkIn(std::string_view text, std::string_view dir);

// The object of kubectl's Invalid form, "The KIND "NAME" is invalid..." (as
// for the only error of a call, which then names no file; "error: " may come
// first). The kind is the API kind ("Deployment"), without its group.
struct InvalidObject {
  std::string kind;
  std::string name;
};
std::optional<InvalidObject> invalidObjectIn(std::string_view text);

// The object an API server message names first as `RESOURCE "NAME"` after
// kubectl's "Error from server (REASON): ": RESOURCE is the plural resource,
// with its group after the first dot ("deployments.apps"): `configmaps
// "settings" is forbidden: ...`, `Operation cannot be fulfilled on
// deployments.apps "web": ...`. Nothing for a message that names none
// ("Internal error occurred: ...").
struct NamedResource {
  std::string resource;  // "deployments"
  std::string group;     // "apps", empty for the core group
  std::string name;
};
std::optional<NamedResource> resourceIn(std::string_view text);

// How kubectl's output lines name an object's kind: the kind in lower case,
// then "." and the API group unless it is the core group
// ("deployment.apps", "configmap", "clusterrole.rbac.authorization.k8s.io").
std::string printedKind(const KubeObject& object);

// Whether a resource's plural name can be that of `kind`: "configmaps" of
// ConfigMap, "networkpolicies" of NetworkPolicy, "ingresses" of Ingress
// (the lower-case kind, then "s", "es", or "y" turned into "ies").
bool pluralOfKind(std::string_view resource, std::string_view kind);

}  // namespace quorvane
