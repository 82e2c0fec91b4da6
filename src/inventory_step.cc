#include "inventory_step.h"

#include "kube/manifest_objects.h"

namespace quorvane {

Result<RenderedManifest> InventoryStep::manifest(const ManifestSource& source,
                                                 tmpl::Variables& variables) {
  auto rendered = WrappingStep::manifest(source, variables);
  if (!rendered) return rendered;
  auto objects = readManifestObjects(rendered->file, source.shownPath);
  if (objects) {
    objects_.insert(objects_.end(), objects->begin(), objects->end());
  } else {
    // What the source still contains is not known: its earlier objects stay.
    complete_ = false;
  }
  return rendered;
}

Result<void> InventoryStep::sourceDone(const std::string& source, bool applied) {
  if (Result<void> inner = WrappingStep::sourceDone(source, applied); !inner) return inner;
  std::vector<KubeObject> objects = std::move(objects_);
  const bool complete = complete_;
  objects_.clear();
  complete_ = true;
  if (!applied) {
    inventory_->keepSource(source);
    return {};
  }
  auto recorded = inventory_->recordSource(source, objects, complete);
  if (!recorded) {
    return std::unexpected(
        storeFailure(inventory_->store(), "Failed to record the objects of " + source + " in", recorded.error()));
  }
  return {};
}

}  // namespace quorvane
