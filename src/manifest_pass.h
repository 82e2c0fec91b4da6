// How every manifest of a run reaches the run's step, the local folder's and
// each repository's alike: rendered into the work directory, then applied
// in groups (a group of one file at a time, unless an ordering says
// otherwise), each file between two checkpoints, with the file's content in
// the log when it failed.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "manifest_step.h"
#include "support/error.h"
#include "template/template.h"

namespace quorvane {

// After a failed apply: logs "Failed to apply file:" and then the file's whole
// content as one further line (an empty line when it cannot be read).
void logFailedFile(const std::string& path);

class ManifestPass {
 public:
  // `step`, `variables` and whatever `checkpoint` uses must outlive the pass;
  // `baseDir` is the work directory.
  ManifestPass(ManifestStep& step, tmpl::Variables& variables, std::string baseDir,
               Checkpoint checkpoint)
      : step_(step),
        variables_(variables),
        baseDir_(std::move(baseDir)),
        checkpoint_(std::move(checkpoint)) {}

  // Renders `source` (renderManifest into the work directory, source.commit
  // as the tag) as the manifest whose apply line is `line`. On a failure the
  // file is reported as if its apply had failed: `line` is logged, then the
  // checkpoint (its error, which halted() then holds, returned), then
  // logFailedFile of source.path and the render's error.
  [[nodiscard]] Result<RenderedManifest> render(const ManifestSource& source, std::string line);

  // Each file of `group` in order: logs its line, then the checkpoint,
  // step.manifest(file), the checkpoint again (a kubectl ended by a
  // forwarded signal has not failed on its own, so that checkpoint's error
  // comes first); when the step failed, logFailedFile of its source.path.
  // Ends at the first failure. Errors: a checkpoint's, which halted() then
  // also holds (for a caller whose error travels through other code, such as
  // a checkout's callback, and must come back as it stood); the step's.
  [[nodiscard]] Result<void> apply(std::span<const RenderedManifest> group);

  // The checkpoint's error that ended a render or an apply, if one did.
  const std::optional<Error>& halted() const { return halted_; }

  [[nodiscard]] Result<void> checkpoint() const { return checkpoint_(); }
  ManifestStep& step() const { return step_; }

 private:
  // The checkpoint, its error kept in halted_.
  Result<void> checkpointOrHalt();

  ManifestStep& step_;
  tmpl::Variables& variables_;
  std::string baseDir_;
  Checkpoint checkpoint_;
  std::optional<Error> halted_;
};

}  // namespace quorvane
