#include "kube/prune.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "kube/kind_read.h"
#include "kube/kubectl.h"
#include "kube/object.h"
#include "kube/prune_order.h"
#include "kube/status.h"
#include "support/log.h"
#include "support/process.h"

namespace quorvane {
namespace {

// For each object kubectl returned: whether it has a namespace.
using Found = std::unordered_map<std::string, bool>;

// Adds the objects of kubectl's answer to `call` to `found`. Errors: the
// read's, as pruneObjects gives them.
Result<void> addFound(const std::vector<std::string>& call, ProcessResult& result, Found& found) {
  // Any trouble beyond missing objects (a forbidden read) could hide an
  // object that exists: it would be taken for gone.
  if (!result.succeeded() && !onlyNotFoundErrors(result.errors)) {
    logFailedKubectl(call, result.failure(), result.errors);
    return fail("Failed to read the objects to prune: " + result.failure());
  }
  if (!result.succeeded() && trimLineBreaks(result.output).empty()) return {};
  auto objects = parseFoundObjects(result.output);
  if (!objects) return fail("Failed to read the objects to prune: " + objects.error().message);
  for (const KubeObject& object : *objects) {
    found.insert_or_assign(kubeAnswerKey(object.apiVersion, object.kind, object.name),
                           !object.namespaceName.empty());
  }
  return {};
}

// Every object of the candidates' kinds (kind_read.h): a candidate of a
// type the server does not serve is not found.
Result<Found> readCandidates(const std::string& namespaceName,
                             const std::vector<PruneCandidate>& candidates) {
  std::vector<std::string> types;
  std::unordered_set<std::string> seen;
  for (const PruneCandidate& candidate : candidates) {
    std::string type = kubeType(candidate.object);
    if (seen.insert(type).second) types.push_back(std::move(type));
  }
  Found found;
  KindListing listing(std::move(types));
  while (std::optional<std::vector<std::string>> arguments = listing.next()) {
    std::vector<std::string> call = {"-n", namespaceName};
    call.insert(call.end(), arguments->begin(), arguments->end());
    auto result = runProcess("kubectl", call);
    if (!result) return fail("Failed to read the objects to prune: " + result.error().message);
    if (listing.refused(*result)) continue;
    if (Result<void> added = addFound(call, *result, found); !added) {
      return std::unexpected(added.error());
    }
  }
  return found;
}

std::string appliedFrom(const PruneCandidate& candidate) {
  return kubeRef(candidate.object) + " (applied from " + candidate.source + ")";
}

// The candidates that "-n NS" can read; another namespace's object is never
// this run's to delete, and is logged as kept.
std::vector<PruneCandidate> inThisNamespace(std::vector<PruneCandidate> candidates, const std::string& ns) {
  std::vector<PruneCandidate> asked;
  for (PruneCandidate& candidate : candidates) {
    const std::string& objectNamespace = candidate.object.namespaceName;
    if (!objectNamespace.empty() && objectNamespace != ns) {
      logLine("Not pruning " + kubeRef(candidate.object) + ": " + *keptWithoutAsking(candidate.object, ns));
    } else {
      asked.push_back(std::move(candidate));
    }
  }
  return asked;
}

// What the read says of the candidates asked for.
struct Sorted {
  std::vector<KubeObject> gone;        // no longer in the cluster
  std::vector<PruneCandidate> doomed;  // to delete
};

Sorted sortCandidates(std::vector<PruneCandidate> asked, const Found& found, const std::string& ns) {
  Sorted sorted;
  for (PruneCandidate& candidate : asked) {
    const KubeObject& object = candidate.object;
    auto item = found.find(kubeAnswerKey(object.apiVersion, object.kind, object.name));
    if (item == found.end()) {
      sorted.gone.push_back(object);
    } else if (!item->second) {
      logLine("Not pruning " + kubeRef(object) + ": cluster-scoped");
    } else if (std::optional<std::string> why = keptWithoutAsking(object, ns)) {
      logLine("Not pruning " + kubeRef(object) + ": " + *why);
    } else {
      sorted.doomed.push_back(std::move(candidate));
    }
  }
  return sorted;
}

// Deletes the doomed objects one by one, each after `beforeDelete`, adding
// each deleted one to `pruned` and `sorted.gone`; stops at the first error.
Result<void> deleteEach(Sorted& sorted, const std::string& ns, const BeforeDelete& beforeDelete,
                        std::vector<PrunedObject>& pruned) {
  for (const PruneCandidate& candidate : sorted.doomed) {
    if (beforeDelete) {
      if (Result<void> allowed = beforeDelete(); !allowed) return allowed;
    }
    const std::string ref = kubeRef(candidate.object);
    std::vector<std::string> arguments = {"-n", ns, "delete", ref};
    arguments.insert(arguments.end(), {"--ignore-not-found=true", "--wait=false"});
    auto result = runProcess("kubectl", arguments);
    if (!result) return fail("Failed to prune " + ref + ": " + result.error().message);
    if (!result->succeeded()) {
      logFailedKubectl(arguments, result->failure(), result->errors);
      return fail("Failed to prune " + ref + ": " + result->failure());
    }
    logLine("Pruned: " + appliedFrom(candidate));
    pruned.push_back(PrunedObject{ref, candidate.source});
    sorted.gone.push_back(candidate.object);
  }
  return {};
}

std::vector<PruneCandidate> inReverseOfApplying(std::vector<PruneCandidate> candidates) {
  std::vector<WavedCandidate> waved;
  for (PruneCandidate& candidate : candidates) {
    const int wave = candidate.wave;
    waved.push_back(WavedCandidate{std::move(candidate), wave});
  }
  return reversePruneOrder(std::move(waved));
}

}  // namespace

Result<std::vector<PrunedObject>> pruneObjects(Inventory& inventory, const PruneSettings& settings,
                                               const BeforeDelete& beforeDelete) {
  const std::string& ns = settings.namespaceName;
  std::vector<PruneCandidate> asked = inThisNamespace(inventory.candidates(), ns);
  if (asked.empty()) {
    if (settings.dryRun) return std::vector<PrunedObject>{};
    auto settled = inventory.forget({});
    if (!settled) return std::unexpected(settled.error());
    return std::vector<PrunedObject>{};
  }

  auto found = readCandidates(ns, asked);
  if (!found) return std::unexpected(found.error());
  Sorted sorted = sortCandidates(std::move(asked), *found, ns);
  if (settings.reverseKinds) sorted.doomed = inReverseOfApplying(std::move(sorted.doomed));

  std::vector<PrunedObject> pruned;
  if (settings.dryRun) {
    for (const PruneCandidate& candidate : sorted.doomed) {
      logLine("Would prune: " + appliedFrom(candidate));
      pruned.push_back(PrunedObject{kubeRef(candidate.object), candidate.source});
    }
  }
  auto allowed = checkPruneLimit(settings.limit, sorted.doomed.size(), inventory.objectsBeforeRun(), ns);
  if (!allowed) return std::unexpected(allowed.error());
  if (settings.dryRun) return pruned;

  Result<void> deleted = deleteEach(sorted, ns, beforeDelete, pruned);
  // What is gone leaves the inventory even when a delete failed: the next
  // run must not count it again.
  auto forgotten = inventory.forget(sorted.gone);
  if (!deleted) return std::unexpected(deleted.error());
  if (!forgotten) return std::unexpected(forgotten.error());
  return pruned;
}

}  // namespace quorvane
