// What sets a deployment that changes the cluster apart from a dry run that
// only plans. The run chooses one mode when it starts and asks it at each
// point where the two differ; nothing else in the run tells them apart.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "artifact.h"
#include "kinds_order.h"
#include "kube/inventory.h"
#include "kube/rollout.h"
#include "manifest_step.h"
#include "store/backend.h"
#include "store/key_value_store.h"
#include "store/locks.h"
#include "support/duration.h"
#include "support/error.h"

namespace quorvane {

class RunMode {
 public:
  virtual ~RunMode() = default;

  // The store as the run reads and writes it: a dry run's view
  // (newDryRunStore) writes nothing.
  virtual std::unique_ptr<KeyValueStore> storeView(std::unique_ptr<KeyValueStore> store) = 0;

  // The namespace's deployment lock: taken through `backend` by a real run
  // (Errors: takeLock's); a dry run changes nothing and takes none (nothing
  // returned).
  [[nodiscard]] virtual Result<std::unique_ptr<DeploymentLock>> takeLock(
      StateBackend& backend, const std::string& namespaceName, const LockWait& wait) = 0;

  // After the "Namespace: NS" line, whether the namespace was there. A real
  // run creates a missing one (kubeCreateNamespace, between two
  // checkpoints; Errors: the checkpoint's, kubeCreateNamespace's; with
  // `beforeLock`, when no lock keeps other runs out yet,
  // kubeCreateNamespaceUnlessThere's). A dry run only probes (Errors:
  // probeNamespace's: a probe that could not run, or that was refused, says
  // nothing about the cluster) and logs "Would create namespace NS" for a
  // missing one. With `create` false (createNamespace: false) neither asks
  // kubectl anything: the namespace is taken to exist, and a dry run's plan
  // document says it would not be created.
  [[nodiscard]] virtual Result<bool> ensureNamespace(const std::string& namespaceName, bool create,
                                                     const Checkpoint& checkpoint, bool beforeLock) = 0;

  // The step every manifest goes to: a real run's KubectlApply, a dry run's
  // Plan (its record kept by the mode).
  virtual std::unique_ptr<ManifestStep> manifestStep(const KubeTarget& target,
                                                     bool namespaceExists) = 0;

  // -wait: `step` wrapped so that the objects it applies are noted in
  // `objects` (RolloutStep); a dry run waits for nothing and returns `step`.
  virtual std::unique_ptr<ManifestStep> notingRollout(std::unique_ptr<ManifestStep> step,
                                                      std::vector<RolloutObject>& objects) = 0;

  // With applyOrder "kinds", after a stage that applied
  // CustomResourceDefinitions: a real run waits until they are established
  // (waitUntilEstablished, `timeout` being crdTimeout; Errors: its own); a
  // dry run reads them once (readDefinitions, within `timeout`) and has the
  // custom resources of those not established planned as creations
  // (PlanRecord::definitionsCreated). Errors: "Failed to read the
  // definitions to plan: " + readDefinitions' error.
  [[nodiscard]] virtual Result<void> definitionsApplied(const std::vector<AppliedDefinition>& definitions,
                                                        const ConfiguredDuration& timeout,
                                                        const Checkpoint& checkpoint) = 0;

  // -prune: pruneObjects, as a dry run only listing what it would delete
  // (which the plan then counts); `reverseKinds` (applyOrder "kinds")
  // deletes in the reverse of the order of applying. Errors: pruneObjects'.
  [[nodiscard]] virtual Result<void> prune(Inventory& inventory, const std::string& namespaceName,
                                           const PruneLimit& limit, bool reverseKinds,
                                           const Checkpoint& beforeDelete) = 0;

  // -artifact PATH: writeArtifact (Errors: its own); a dry run logs "Not
  // writing the artifact PATH: dry run".
  [[nodiscard]] virtual Result<void> writeArtifact(const std::string& path,
                                                   const ArtifactRecord& record) = 0;

  // After every other step succeeded: a dry run with -plan writes the plan
  // document (Errors: writePlanDocument's).
  [[nodiscard]] virtual Result<void> finish() = 0;

  // The run's last word, once its summary is logged and its locks are
  // released: a dry run whose plan met something the run would fail on
  // fails (PlanRecord::outcome); a real run has none.
  [[nodiscard]] virtual Result<void> outcome() const = 0;
};

// A run that applies. `wait`: -wait.
std::unique_ptr<RunMode> applyingMode(bool wait);

// A dry run; `planFile` (-plan) receives the plan document when not empty.
std::unique_ptr<RunMode> planningMode(std::string planFile);

}  // namespace quorvane
