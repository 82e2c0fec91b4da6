#include "kube/prune.h"

#include <unordered_map>

#include "kube/object.h"
#include "kube/kubectl.h"
#include "kube/status.h"
#include "support/log.h"
#include "support/process.h"

namespace quorvane {
namespace {

// For each object kubectl returned: whether it has a namespace.
using Found = std::unordered_map<std::string, bool>;

Result<Found> readCandidates(const std::string& namespaceName,
                             const std::vector<PruneCandidate>& candidates) {
  std::vector<std::string> arguments = {"-n", namespaceName, "get"};
  for (const PruneCandidate& candidate : candidates) arguments.push_back(kubeRef(candidate.object));
  arguments.insert(arguments.end(), {"-o", "json"});
  auto result = runProcess("kubectl", arguments);
  if (!result) return fail("Failed to read the objects to prune: " + result.error().message);
  // Any trouble beyond missing objects (a forbidden read, an unknown type)
  // could hide an object that exists: it would be taken for gone.
  if (!result->succeeded() && !onlyNotFoundErrors(result->errors)) {
    logFailedKubectl(arguments, result->failure(), result->errors);
    return fail("Failed to read the objects to prune: " + result->failure());
  }
  if (!result->succeeded() && trimLineBreaks(result->output).empty()) return Found{};
  auto objects = parseFoundObjects(result->output);
  if (!objects) return fail("Failed to read the objects to prune: " + objects.error().message);
  Found found;
  for (const KubeObject& object : *objects) {
    found.insert_or_assign(kubeAnswerKey(object.apiVersion, object.kind, object.name),
                           !object.namespaceName.empty());
  }
  return found;
}

std::string appliedFrom(const PruneCandidate& candidate) {
  return kubeRef(candidate.object) + " (applied from " + candidate.source + ")";
}

}  // namespace

Result<std::vector<PrunedObject>> pruneObjects(Inventory& inventory, const PruneSettings& settings,
                                               const BeforeDelete& beforeDelete) {
  const std::string& ns = settings.namespaceName;
  std::vector<PruneCandidate> asked;
  for (PruneCandidate& candidate : inventory.candidates()) {
    // Another namespace's object cannot be read with "-n NS" and is never
    // this run's to delete.
    const std::string& objectNamespace = candidate.object.namespaceName;
    if (!objectNamespace.empty() && objectNamespace != ns) {
      logLine("Not pruning " + kubeRef(candidate.object) + ": " + *keptWithoutAsking(candidate.object, ns));
    } else {
      asked.push_back(std::move(candidate));
    }
  }
  if (asked.empty()) {
    if (settings.dryRun) return std::vector<PrunedObject>{};
    auto settled = inventory.forget({});
    if (!settled) return std::unexpected(settled.error());
    return std::vector<PrunedObject>{};
  }

  auto found = readCandidates(ns, asked);
  if (!found) return std::unexpected(found.error());
  std::vector<KubeObject> gone;
  std::vector<PruneCandidate> doomed;
  for (PruneCandidate& candidate : asked) {
    const KubeObject& object = candidate.object;
    auto item = found->find(kubeAnswerKey(object.apiVersion, object.kind, object.name));
    if (item == found->end()) {
      gone.push_back(object);
    } else if (!item->second) {
      logLine("Not pruning " + kubeRef(object) + ": cluster-scoped");
    } else if (std::optional<std::string> why = keptWithoutAsking(object, ns)) {
      logLine("Not pruning " + kubeRef(object) + ": " + *why);
    } else {
      doomed.push_back(std::move(candidate));
    }
  }

  std::vector<PrunedObject> pruned;
  if (settings.dryRun) {
    for (const PruneCandidate& candidate : doomed) {
      logLine("Would prune: " + appliedFrom(candidate));
      pruned.push_back(PrunedObject{kubeRef(candidate.object), candidate.source});
    }
  }
  auto allowed = checkPruneLimit(settings.limit, doomed.size(), inventory.objectsBeforeRun(), ns);
  if (!allowed) return std::unexpected(allowed.error());
  if (settings.dryRun) return pruned;

  Result<void> stopped;
  for (const PruneCandidate& candidate : doomed) {
    if (beforeDelete) {
      stopped = beforeDelete();
      if (!stopped) break;
    }
    const std::string ref = kubeRef(candidate.object);
    std::vector<std::string> arguments = {"-n", ns, "delete", ref};
    arguments.insert(arguments.end(), {"--ignore-not-found=true", "--wait=false"});
    auto result = runProcess("kubectl", arguments);
    if (!result) {
      stopped = fail("Failed to prune " + ref + ": " + result.error().message);
      break;
    }
    if (!result->succeeded()) {
      logFailedKubectl(arguments, result->failure(), result->errors);
      stopped = fail("Failed to prune " + ref + ": " + result->failure());
      break;
    }
    logLine("Pruned: " + appliedFrom(candidate));
    pruned.push_back(PrunedObject{ref, candidate.source});
    gone.push_back(candidate.object);
  }
  // What is gone leaves the inventory even when a delete failed: the next
  // run must not count it again.
  auto forgotten = inventory.forget(gone);
  if (!stopped) return std::unexpected(stopped.error());
  if (!forgotten) return std::unexpected(forgotten.error());
  return pruned;
}

}  // namespace quorvane
