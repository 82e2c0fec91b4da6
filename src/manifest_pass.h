// How every manifest of a run reaches the run's step, the local folder's and
// each repository's alike: between two checkpoints, and with the file's
// content in the log when the step failed.
#pragma once

#include <optional>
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
  // `step`, `variables` and whatever `checkpoint` uses must outlive the pass.
  ManifestPass(ManifestStep& step, tmpl::Variables& variables, Checkpoint checkpoint)
      : step_(step), variables_(variables), checkpoint_(std::move(checkpoint)) {}

  // The checkpoint, step.manifest(source), the checkpoint again (a kubectl
  // ended by a forwarded signal has not failed on its own, so that
  // checkpoint's error comes first); when the step failed, logFailedFile of
  // source.path. Errors: a checkpoint's, which halted() then also holds (for
  // a caller whose error travels through other code, such as a checkout's
  // callback, and must come back as it stood); the step's.
  [[nodiscard]] Result<void> apply(const ManifestSource& source);

  // The checkpoint's error that ended an apply, if one did.
  const std::optional<Error>& halted() const { return halted_; }

  [[nodiscard]] Result<void> checkpoint() const { return checkpoint_(); }
  ManifestStep& step() const { return step_; }

 private:
  // The checkpoint, its error kept in halted_.
  Result<void> checkpointOrHalt();

  ManifestStep& step_;
  tmpl::Variables& variables_;
  Checkpoint checkpoint_;
  std::optional<Error> halted_;
};

}  // namespace quorvane
