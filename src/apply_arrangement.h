// How the rendered files of a run's sources (the local folder, then each
// repository, in configuration order) reach the pass that applies them, and
// when each source is recorded as done. The sources are read one after the
// other either way; an arrangement decides how their files are grouped and
// when each group is applied:
//   "files" (fileOrder, the default): each file as soon as it is rendered,
//     in a group of its own, and each source is done after its last file;
//   "kinds" (kindsOrder, kinds_order.h): nothing until every source is
//     rendered, then by wave and stage, one group per source within a
//     stage, each source done after its last part.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "manifest_pass.h"
#include "manifest_step.h"
#include "support/error.h"

namespace quorvane {

// The end of a source's files.
struct SourceEnd {
  std::string name;  // "local" or the repository's URI, password masked
  int wave = 0;      // its configured wave: localWave, or the repository's wave
  // What records the source once its last file is applied: its objects
  // (-prune), its commit (the state store), its plan line and its artifact
  // entry. Called once, unless the run fails first.
  std::function<Result<void>()> done;
};

class ApplyArrangement {
 public:
  virtual ~ApplyArrangement() = default;

  // A file of the source under way, rendered; its line not logged yet.
  // Errors: the pass's apply's, for an arrangement that applies it now.
  [[nodiscard]] virtual Result<void> add(RenderedManifest manifest) = 0;

  // The source under way has no further file (a repository whose commit is
  // already deployed has none). Errors: end.done's, for an arrangement that
  // calls it now.
  [[nodiscard]] virtual Result<void> endSource(SourceEnd end) = 0;

  // After the last source: what is still to apply. Errors: the
  // arrangement's (see kindsOrder).
  [[nodiscard]] virtual Result<void> finish() = 0;
};

// The "files" order: `pass` applies each file as it is added; endSource
// calls end.done at once; finish does nothing.
std::unique_ptr<ApplyArrangement> fileOrder(ManifestPass& pass);

}  // namespace quorvane
