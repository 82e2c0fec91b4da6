#include "rollout_step.h"

#include "kube/manifest_objects.h"

namespace quorvane {

std::string rolloutSource(const ManifestSource& source) {
  if (source.repository.empty()) return source.shownPath;
  // A path without '/' is kept whole, since npos + 1 wraps to 0.
  return source.repository + " " + source.commit + " " +
         source.path.substr(source.path.rfind('/') + 1);
}

void RolloutStep::applied(const RenderedManifest& manifest) {
  const std::string source = rolloutSource(manifest.source);
  // Without an order the annotation means nothing.
  if (!manifest.place) return collectRolloutObjects(manifest.file, source, objects_);
  auto file = readManifestFile(manifest.file, source);
  // A file that cannot be read is reported as collectRolloutObjects does.
  if (!file) return collectRolloutObjects(manifest.file, source, objects_);
  for (ManifestDocument& document : file->documents) {
    for (ManifestObject& object : document.objects) {
      const bool notWaited = object.wait.form == ManifestAnnotation::Form::text && object.wait.text == "false";
      if (!notWaited) objects_.push_back({std::move(object.object), source});
    }
  }
}

}  // namespace quorvane
