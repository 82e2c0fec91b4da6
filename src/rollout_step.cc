/*
 * Lets the wrapped step render first, then notes the objects of the rendered file under its source
 * and passes the result on unchanged.
 */
#include "rollout_step.h"

namespace quorvane {

std::string rolloutSource(const ManifestSource& source) {
  if (source.repository.empty()) return source.shownPath;
  // A path without '/' is kept whole, since npos + 1 wraps to 0.
  return source.repository + " " + source.commit + " " +
         source.path.substr(source.path.rfind('/') + 1);
}

Result<RenderedManifest> RolloutStep::manifest(const ManifestSource& source,
                                               tmpl::Variables& variables) {
  auto rendered = WrappingStep::manifest(source, variables);
  if (rendered) collectRolloutObjects(rendered->file, rolloutSource(source), objects_);
  return rendered;
}

}  // namespace quorvane
