// A dry run's plan: what a deployment would change, found as the run goes and
// summed up at its end. Manifests are rendered as in a real run and compared
// with the cluster instead of applied; repositories are reported with the
// commit they would move from and to.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kube/definitions.h"
#include "kube/prune.h"
#include "manifest_step.h"
#include "plan_document.h"
#include "support/error.h"
#include "template/template.h"

namespace quorvane {

// What a dry run's plan found so far: the counts of its summary line and,
// with -plan, the document. The run keeps it, so that what it learns after
// the manifests (what pruning would delete) joins the same record; the plan's
// step only writes to it.
class PlanRecord {
 public:
  // -plan: the document, filled in the order of the log; none without it.
  std::optional<PlanDocument> document;

  // With -prune: what the run would prune (pruneObjects in a dry run), for
  // the summary line and the document.
  void pruned(const std::vector<PrunedObject>& objects);

  // Logs "Plan: N of M manifests would change; K of R repositories would
  // move" with the counts so far, followed by "; P objects would be pruned"
  // once pruned() was called.
  void logSummary() const;

  // After the summary: what the plan found that the run would fail on. A
  // manifest that renders to no object counts among the manifests (M), not
  // among the changes, and makes the plan fail: "The run would fail: 1
  // manifest renders to no object" ("N manifests render to no object").
  [[nodiscard]] Result<void> outcome() const;

  // With applyOrder "kinds": kinds whose CustomResourceDefinitions this run
  // would create (they are not established in the cluster), so that the
  // custom resources planned after them are not compared with the cluster.
  void definitionsCreated(const std::vector<DefinedKind>& kinds);

 private:
  friend class Plan;
  std::vector<DefinedKind> createdKinds_;
  int manifests_ = 0;
  int changedManifests_ = 0;
  int repositories_ = 0;
  int movingRepositories_ = 0;
  int emptyManifests_ = 0;  // manifests that render to no object
  std::optional<std::size_t> pruned_;
};

class Plan final : public ManifestStep {
 public:
  // `namespaceExists`: whether the run's namespace is in the cluster. When it
  // is not, nothing can be compared with the cluster, so every manifest
  // counts as a change. Every manifest and repository goes into `record`
  // (and its document, when it has one), which must outlive the plan.
  Plan(KubeTarget target, bool namespaceExists, PlanRecord& record)
      : target_(std::move(target)), namespaceExists_(namespaceExists), record_(record) {}

  // Takes the place of the apply for one manifest that a real run would
  // apply (rendered as for the apply, so that a template error ends a dry
  // run as it ends a real one): when the namespace exists, compares it with
  // the cluster through kubeDiffFile (which logs the differences). Counts
  // the manifest, and counts it as a change when kubectl found differences
  // or the namespace is missing. The document's entry has the manifest's
  // wave and stage when it has a place.
  // With a place, a custom resource of a kind in the record's
  // definitionsCreated is not compared (its kind is not served yet): "Would
  // create REF: its definition is created by this run" is logged for it,
  // its document is left out of the comparison (the rest goes to kubectl
  // diff as a file of its own, written as a part is; nothing runs when
  // nothing is left) and the manifest counts as a change.
  // A manifest that kubectl found no difference in (or that cannot be
  // compared, the namespace missing) and whose file holds no object
  // (rendersToNoObject: empty documents, comments, an empty List) is one
  // the run's apply would refuse ("no objects passed to apply"): it is
  // logged "Would fail: LINE renders to no object" (LINE: the manifest's
  // line), is no change, and the plan goes on.
  // Errors: kubeDiffFile's; writeRenderedText's.
  [[nodiscard]] Result<void> manifest(const RenderedManifest& manifest) override;

  // A plan line shows what the store holds for every repository.
  bool needsStoredCommits() const override { return true; }

  // After a repository's files: logs "Plan: URI FROM -> TO", or
  // "Plan: URI TO (unchanged)" when the two are equal, where FROM is `from`
  // (the commit the state store holds for the repository) or "(none)" when
  // it is empty, and TO is `to`, the commit the run would deploy. Counts the
  // repository, and counts it as moving when `from` differs from `to`.
  void repository(const std::string& uri, const std::string& from, const std::string& to) override;

  // The record's summary line (PlanRecord::logSummary).
  void finish() override { record_.logSummary(); }

 private:
  // What kubectl diff compares of `manifest`: its file, another file
  // without the custom resources that cannot be compared yet, or nothing;
  // `created` tells whether it left any out.
  Result<std::optional<std::string>> comparable(const RenderedManifest& manifest, bool& created);

  KubeTarget target_;
  bool namespaceExists_;
  PlanRecord& record_;
};

}  // namespace quorvane
