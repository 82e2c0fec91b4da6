/*
 * Supplies the two behaviours a run can have behind the RunMode interface: Applying acts on the
 * cluster, while Planning reads, logs and collects what would change. Planning gathers its
 * findings in record_: ensureNamespace opens the plan document, manifestStep passes the record to
 * the Plan step, definitionsApplied and prune add to it, and finish and outcome turn it into the
 * file and the run's result. That makes the order of calls matter, with ensureNamespace first and
 * outcome last.
 */
#include "run_mode.h"

#include "apply_step.h"
#include "kube/establish.h"
#include "kube/kubectl.h"
#include "kube/prune.h"
#include "plan.h"
#include "plan_document.h"
#include "rollout_step.h"
#include "store/dry_run_store.h"
#include "support/log.h"

namespace quorvane {
namespace {

// Keeps order and duplicates, so the name at index i belongs to definitions[i];
// Planning::definitionsApplied relies on this when it matches results by index.
std::vector<std::string> namesOf(const std::vector<AppliedDefinition>& definitions) {
  std::vector<std::string> names;
  for (const AppliedDefinition& definition : definitions) names.push_back(definition.name);
  return names;
}

class Applying final : public RunMode {
 public:
  explicit Applying(bool wait) : wait_(wait) {}

  std::unique_ptr<KeyValueStore> storeView(std::unique_ptr<KeyValueStore> store) override {
    return store;
  }

  Result<std::unique_ptr<DeploymentLock>> takeLock(StateBackend& backend,
                                                   const std::string& namespaceName,
                                                   const LockWait& wait) override {
    return backend.takeLock(namespaceName, wait);
  }

  Result<bool> ensureNamespace(const std::string& namespaceName, bool create, const Checkpoint& checkpoint,
                               bool beforeLock) override {
    // With `create` off the namespace is not looked up at all, and true is returned as if it had
    // been found.
    if (!create || namespaceExists(namespaceName)) return true;
    if (Result<void> going = checkpoint(); !going) return std::unexpected(going.error());
    // Before the lock is taken, another run can create the same namespace between the check above
    // and this call, so that case uses the variant that allows for it.
    auto created = beforeLock ? kubeCreateNamespaceUnlessThere(namespaceName) : kubeCreateNamespace(namespaceName);
    // Tested before the result of the creation, so a stop or a lost lock during the call is
    // reported instead of the creation's own error.
    if (Result<void> going = checkpoint(); !going) return std::unexpected(going.error());
    if (!created) return std::unexpected(created.error());
    // Tells whether the namespace was there beforehand, so it is false although the namespace
    // exists by now.
    return false;
  }

  std::unique_ptr<ManifestStep> manifestStep(const KubeTarget& target, bool) override {
    return std::make_unique<KubectlApply>(target);
  }

  std::unique_ptr<ManifestStep> notingRollout(std::unique_ptr<ManifestStep> step,
                                              std::vector<RolloutObject>& objects) override {
    if (!wait_) return step;
    return std::make_unique<RolloutStep>(std::move(step), objects);
  }

  Result<void> definitionsApplied(const std::vector<AppliedDefinition>& definitions,
                                  const ConfiguredDuration& timeout, const Checkpoint& checkpoint) override {
    return waitUntilEstablished(EstablishRequest{namesOf(definitions), timeout, checkpoint});
  }

  Result<void> prune(Inventory& inventory, const std::string& namespaceName, const PruneLimit& limit,
                     bool reverseKinds, const Checkpoint& beforeDelete) override {
    // Differs from Planning::prune in the third setting, false here and true there; the result is
    // checked for an error and otherwise dropped, as there is no plan to add it to.
    auto pruned =
        pruneObjects(inventory, PruneSettings{namespaceName, limit, false, reverseKinds}, beforeDelete);
    if (!pruned) return std::unexpected(pruned.error());
    return {};
  }

  Result<void> writeArtifact(const std::string& path, const ArtifactRecord& record) override {
    return quorvane::writeArtifact(path, record);
  }

  Result<void> finish() override { return {}; }

  Result<void> outcome() const override { return {}; }

 private:
  bool wait_;
};

class Planning final : public RunMode {
 public:
  explicit Planning(std::string planFile) : planFile_(std::move(planFile)) {}

  // The store is only read; what the run would record stays in the view.
  std::unique_ptr<KeyValueStore> storeView(std::unique_ptr<KeyValueStore> store) override {
    return newDryRunStore(std::move(store));
  }

  Result<std::unique_ptr<DeploymentLock>> takeLock(StateBackend&, const std::string&,
                                                   const LockWait&) override {
    // A null lock is a valid result: RunLocks tests the pointer before each use, so checkpoint
    // then watches for a stop signal only.
    return std::unique_ptr<DeploymentLock>();
  }

  // A plan made from a probe that could not start kubectl, or that the
  // cluster refused, would call every manifest a change and end with status
  // 0, where a real run fails.
  Result<bool> ensureNamespace(const std::string& namespaceName, bool create, const Checkpoint&,
                               bool) override {
    // With `create` off there is no probe and the namespace counts as present, so nothing is
    // logged and the document gets createNamespace = false.
    auto present = create ? probeNamespace(namespaceName) : Result<bool>(true);
    if (!present) return std::unexpected(present.error());
    if (!*present) logLine("Would create namespace " + namespaceName);
    if (!planFile_.empty()) {
      // The document exists only when a plan file was named, and finish() takes its presence as
      // the sign to write one.
      record_.document.emplace();
      record_.document->namespaceName = namespaceName;
      record_.document->createNamespace = !*present;
    }
    return *present;
  }

  std::unique_ptr<ManifestStep> manifestStep(const KubeTarget& target,
                                             bool namespaceExists) override {
    return std::make_unique<Plan>(target, namespaceExists, record_);
  }

  std::unique_ptr<ManifestStep> notingRollout(std::unique_ptr<ManifestStep> step,
                                              std::vector<RolloutObject>&) override {
    return step;
  }

  // A definition this run would create cannot serve its custom resources
  // to a comparison yet; one already established can.
  Result<void> definitionsApplied(const std::vector<AppliedDefinition>& definitions,
                                  const ConfiguredDuration& timeout, const Checkpoint&) override {
    // The timeout is turned into one fixed deadline, counted from this moment, for the whole read.
    auto read = readDefinitions(namesOf(definitions),
                                deadlineAfter(std::chrono::steady_clock::now(), timeout.limit));
    if (!read) return fail("Failed to read the definitions to plan: " + read.error().message);
    std::vector<DefinedKind> created;
    // Entry i of the result answers for definitions[i]: with three definitions and only entry 1
    // set, `created` holds just definitions[1].defines.
    for (std::size_t i = 0; i < definitions.size(); ++i) {
      if ((*read)[i]) created.push_back(definitions[i].defines);
    }
    record_.definitionsCreated(created);
    return {};
  }

  Result<void> prune(Inventory& inventory, const std::string& namespaceName, const PruneLimit& limit,
                     bool reverseKinds, const Checkpoint& beforeDelete) override {
    auto pruned =
        pruneObjects(inventory, PruneSettings{namespaceName, limit, true, reverseKinds}, beforeDelete);
    if (!pruned) return std::unexpected(pruned.error());
    record_.pruned(*pruned);
    return {};
  }

  Result<void> writeArtifact(const std::string& path, const ArtifactRecord&) override {
    logLine("Not writing the artifact " + path + ": dry run");
    return {};
  }

  Result<void> finish() override {
    if (!record_.document) return {};
    return writePlanDocument(planFile_, *record_.document);
  }

  // Asked for after finish(), so the plan file is already written when the plan's outcome makes
  // the run fail.
  Result<void> outcome() const override { return record_.outcome(); }

 private:
  std::string planFile_;
  PlanRecord record_;
};

}  // namespace

std::unique_ptr<RunMode> applyingMode(bool wait) { return std::make_unique<Applying>(wait); }

std::unique_ptr<RunMode> planningMode(std::string planFile) {
  return std::make_unique<Planning>(std::move(planFile));
}

}  // namespace quorvane
