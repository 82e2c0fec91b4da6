/*
 * Gathers the objects of applied manifests in pending_, source by source, until sourceDone() takes
 * a source's entry out and hands it to the inventory.
 */
#include "inventory_step.h"

#include "kube/manifest_objects.h"

namespace quorvane {

void InventoryStep::applied(const RenderedManifest& manifest) {
  const ManifestSource& source = manifest.source;
  Applied& applied = pending_[source.repository.empty() ? std::string(kLocalSource) : source.repository];
  auto objects = readManifestObjects(manifest.file, source.shownPath);
  if (!objects) {
    // What the source still contains is not known: its earlier objects stay.
    applied.complete = false;
    return;
  }
  const int wave = manifest.place ? manifest.place->wave : 0;
  // Both lists grow together, so waves[i] belongs to objects[i].
  for (KubeObject& object : *objects) {
    applied.objects.push_back(std::move(object));
    applied.waves.push_back(wave);
  }
}

Result<void> InventoryStep::sourceDone(const std::string& source, bool applied) {
  // When the inner step fails, the inventory is not touched and the pending entry stays.
  if (Result<void> inner = WrappingStep::sourceDone(source, applied); !inner) return inner;
  // Extracting forgets the source, so its objects are recorded once; a source without an entry
  // counts as complete with no objects.
  auto node = pending_.extract(source);
  Applied done = node.empty() ? Applied{} : std::move(node.mapped());
  if (!applied) {
    inventory_->keepSource(source);
    return {};
  }
  auto recorded = inventory_->recordSource(source, done.objects, done.complete, done.waves);
  if (!recorded) {
    return std::unexpected(
        storeFailure(inventory_->store(), "Failed to record the objects of " + source + " in", recorded.error()));
  }
  return {};
}

}  // namespace quorvane
