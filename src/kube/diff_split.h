// Splitting one "kubectl -n NS diff -f DIR" of a batched group into the
// parts of its files, so that a dry run plans and shows each file as it does
// without batching. kubectl writes each object's live and merged state into
// two directories, files named after the object, and prints the output of
// "diff -u -N LIVE MERGED" over them: one part per changed object, in the
// byte order of those names (not the group's order), each beginning with
// its header "diff -u -N /tmp/LIVE-.../NAME /tmp/MERGED-.../NAME".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kube/batch_directory.h"
#include "kube/object.h"

namespace quorvane {

// The name kubectl diff gives the files of `object`:
// "[GROUP.]VERSION.KIND.NAMESPACE.NAME" ("apps.v1.Deployment.dev.web",
// "v1.ConfigMap.dev.settings"), NAMESPACE the object's own or, when it has
// none, `namespaceName`; "rbac.authorization.k8s.io.v1.ClusterRole..reader"
// for a cluster-scoped object, whose namespace kubectl leaves empty.
// `clusterScoped` chooses that form.
std::string diffObjectName(const KubeObject& object, std::string_view namespaceName, bool clusterScoped);

struct SplitDiff {
  // One per file of the group: the parts of its objects, as printed and in
  // kubectl's order; empty when none of its objects changed.
  std::vector<std::string> files;
  // What belongs to no file: text before the first header, and the parts of
  // objects no file of the group holds.
  std::string untied;
};

// Splits kubectl's standard output `output` at each header (a line that
// begins with "diff ") and gives each part to the file holding the object
// its last path names (diffObjectName, namespaced or cluster-scoped, as
// kubectl does not say which); an object that several files hold is the
// last one's, as kubectl writes the object of each file in turn over the
// same name. Every byte of `output` ends up in exactly one place.
SplitDiff splitBatchDiff(std::string_view output, const std::vector<BatchFile>& files,
                         std::string_view namespaceName);

}  // namespace quorvane
