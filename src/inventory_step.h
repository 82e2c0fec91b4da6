// The inventory side of a -prune run: records, source by source, the objects
// the run's step applied (see inventory.h for what is kept and how).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kube/inventory.h"
#include "kube/object.h"
#include "manifest_step.h"
#include "support/error.h"

namespace quorvane {

// Wraps the run's step: every manifest goes to `inner` as before, and the
// objects of each file it applied (readManifestObjects), with the file's wave
// (that of its place; 0 without one), are kept for the file's source
// ("local" or the repository's URI) until that source is done; sources may
// take turns, as in an ordered run. A file whose objects cannot be read makes
// its source incomplete (Inventory::recordSource). Every other call is
// `inner`'s.
class InventoryStep final : public WrappingStep {
 public:
  InventoryStep(std::unique_ptr<ManifestStep> inner, Inventory& inventory)
      : WrappingStep(std::move(inner)), inventory_(&inventory) {}

  // After a source's files (see ManifestStep::sourceDone): records the
  // objects of the files it applied, or, for a repository whose files were
  // all skipped (its commit is the one already deployed), keeps what it
  // recorded before.
  // Errors: "Failed to record the objects of SOURCE in redis: " +
  // Inventory::recordSource's (storeFailure: the store's place for "redis",
  // its own messages as they are).
  [[nodiscard]] Result<void> sourceDone(const std::string& source, bool applied) override;

 private:
  void applied(const RenderedManifest& manifest) override;

  // What a source applied so far.
  struct Applied {
    std::vector<KubeObject> objects;
    std::vector<int> waves;  // of each object
    bool complete = true;
  };

  Inventory* inventory_;
  std::map<std::string, Applied> pending_;  // by source
};

}  // namespace quorvane
