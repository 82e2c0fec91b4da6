// The step of a run with -wait: wraps the run's own step (the apply) and
// notes the objects of every file it applied, with the file's source, in a
// list the run keeps, so that waitForRollout (rollout.h) can wait for them
// after the last apply.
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
  // `objects` (which must outlive the step) receives the objects of every
  // file applied, in the order of the applies.
  RolloutStep(std::unique_ptr<ManifestStep> inner, std::vector<RolloutObject>& objects)
      : WrappingStep(std::move(inner)), objects_(objects) {}

 private:
  // The objects of a file applied are added (collectRolloutObjects, which
  // logs "Not waiting for the objects of SOURCE: ERROR" for a file that is
  // not YAML); with applyOrder "kinds" (manifest.place set) not those
  // annotated quorvane.io/wait: "false".
  void applied(const RenderedManifest& manifest) override;

  std::vector<RolloutObject>& objects_;
};

}  // namespace quorvane
