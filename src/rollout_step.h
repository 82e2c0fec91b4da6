// The step of a run with -wait: wraps the run's own step (the apply) and
// notes the objects of every file it applied, with the file's source, so that
// waitForRollout (rollout.h) can wait for them after the last apply.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "manifest_step.h"
#include "kube/rollout.h"

namespace quorvane {

// The source of a rendered file as the apply's log line names it:
// source.shownPath ("./k8s/web.yaml") for a local file, "URI COMMIT FILE"
// (FILE: the last element of source.path) for a repository's.
std::string rolloutSource(const ManifestSource& source);

class RolloutStep final : public WrappingStep {
 public:
  explicit RolloutStep(std::unique_ptr<ManifestStep> inner) : WrappingStep(std::move(inner)) {}

  // The inner step's manifest(); when it succeeds, the rendered file's
  // objects are added (collectRolloutObjects, which logs "Not waiting for the
  // objects of SOURCE: ERROR" for a file that is not YAML). Errors: the
  // inner step's, with nothing added.
  [[nodiscard]] Result<RenderedManifest> manifest(const ManifestSource& source,
                                                  tmpl::Variables& variables) override;

  // The objects of every file applied so far, in the order of the applies.
  const std::vector<RolloutObject>& objects() const { return objects_; }

 private:
  std::vector<RolloutObject> objects_;
};

}  // namespace quorvane
