// The "kinds" order (applyOrder "kinds", see apply_arrangement.h): every
// source is rendered before anything is applied, then its documents are
// applied wave by wave and stage by stage (apply_order.h), a file whose
// documents fall into several waves or stages in parts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apply_arrangement.h"
#include "kube/definitions.h"
#include "manifest_pass.h"

namespace quorvane {

// A CustomResourceDefinition a stage applied.
struct AppliedDefinition {
  std::string name;
  DefinedKind defines;  // empty when the definition names no kind
  bool operator==(const AppliedDefinition&) const = default;
};

// What the order asks of the run between its groups.
struct KindsHooks {
  std::string baseDir;  // the work directory, which receives the parts
  // After a stage that applied CustomResourceDefinitions, before anything
  // else (a real run waits until they are established). An error ends the
  // run with it.
  std::function<Result<void>(const std::vector<AppliedDefinition>&)> definitionsApplied;
  // After each wave but the last (-wait waits for the wave's objects). An
  // error ends the run with it, after the line that names the waves held
  // back ("Not applied: wave 1 (3 objects)").
  std::function<Result<void>()> waveApplied;
};

// The arrangement: add() and endSource() keep the sources' files; finish()
//  1. reads each rendered file into its documents (readManifestFile):
//     `Cannot order LINE: not valid YAML: REASON` for one that is not YAML
//     (REASON the reader's), `Cannot order LINE: REASON` for one that cannot
//     be read, LINE being the file's apply line;
//  2. plans them (planApplyOrder, with each source's configured wave;
//     Errors: its own);
//  3. writes each part that is not a whole file into a file of its own in
//     hooks.baseDir (joinManifestDocuments: the documents' own text,
//     unchanged; named as a rendered file is, after its source's commit;
//     Errors: "Failed to write a part of LINE: " + the file's error);
//  so that nothing is applied when any of it fails. Then it logs
//  "Nothing to apply: LINE (it renders to no object)" for each file without
//  an object and the "Apply order:" line, and calls the done of each source
//  that has nothing to apply, in configuration order. Then, wave by wave,
//  stage by stage, the parts of each source go to the pass as one group,
//  each with its line followed by " (wave W, STAGE)"; a source's done is
//  called after the group that holds its last part; the hooks after their
//  stage or wave. Errors: "Failed to apply kubernetes config: " + the pass's
//  error (after its report of the file), a checkpoint's as it stood, done's,
//  the hooks'.
std::unique_ptr<ApplyArrangement> kindsOrder(ManifestPass& pass, KindsHooks hooks);

}  // namespace quorvane
