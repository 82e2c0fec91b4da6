// What a deployment does with each manifest it would apply. Every manifest
// is rendered first (ManifestPass::render) and reaches the step as a
// rendered file with its source and its apply line: a real run's step
// applies it (KubectlApply, apply_step.h), a dry run's compares it with the
// cluster and counts it (Plan, plan.h). A step that wraps another one sees
// every file applied, together with its source; with applyOrder "kinds" a
// file is a part of a rendered file (one wave and stage of it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kube/apply_stage.h"
#include "support/error.h"

namespace quorvane {

// Called before and after every step that changes the cluster or the state
// store: an error (a stop was requested, the deployment lock was lost) ends
// the run with that error.
using Checkpoint = std::function<Result<void>()>;

// Where a run's manifests go: the namespace passed to "kubectl -n" and the
// work directory that receives the rendered files.
struct KubeTarget {
  std::string namespaceName;
  std::string baseDir;
};

// One manifest template and where it comes from.
struct ManifestSource {
  std::string path;        // the template file to read
  std::string shownPath;   // the file as the apply's log line names it: "./k8s/web.yaml"
                           // for the local folder's, the file name for a repository's
  std::string repository;  // the repository's URI, password masked; empty for a local file
  std::string commit;      // the repository's commit, which TAG holds; empty for a local file
};

// Where an ordered run (applyOrder "kinds") applies a file.
struct ApplyPlace {
  int wave = 0;
  Stage stage = Stage::other;
};

// A manifest ready for the step: rendered, or a part of a rendered file.
struct RenderedManifest {
  ManifestSource source;
  std::string file;  // in the work directory, as kubectl is given it
  // The apply line: source.shownPath for a local file, "URI COMMIT FILE"
  // (FILE: the last element of source.path) for a repository's; with
  // applyOrder "kinds" followed by " (wave W, STAGE)".
  std::string line;
  std::optional<ApplyPlace> place;  // with applyOrder "kinds" only
};

class ManifestStep {
 public:
  virtual ~ManifestStep() = default;

  // Does the step's work on one rendered file (the caller has logged its
  // line). Errors: the implementation's (see KubectlApply, Plan).
  [[nodiscard]] virtual Result<void> manifest(const RenderedManifest& manifest) = 0;

  // Whether repository() needs the stored commit of every repository: the
  // repository pass then reads the state store also for a repository whose
  // commit the update request or the configuration names.
  virtual bool needsStoredCommits() const { return false; }

  // After a repository's files: `from` is the commit the state store holds for
  // `uri` (empty when it holds none, without a store, or when the pass did not
  // need to read it), `to` the commit checked out.
  virtual void repository(const std::string& uri, const std::string& from, const std::string& to) {
    (void)uri, (void)from, (void)to;
  }

  // After a source's files: the local folder (`source` "local", `applied`
  // true) or a repository (its URI, password masked), before the
  // repository's commit is recorded; `applied` is false when the pass skipped
  // every file, their commit being the one already deployed. An error ends
  // the run with that error.
  [[nodiscard]] virtual Result<void> sourceDone(const std::string& source, bool applied) {
    (void)source, (void)applied;
    return {};
  }

  // At the end of a run whose every step succeeded.
  virtual void finish() {}
};

// A step that adds to another one (for -wait and -prune): every call goes on
// to `inner`, and a wrapper overrides only what it adds to; applied() sees
// each file that `inner` applied without an error.
class WrappingStep : public ManifestStep {
 public:
  explicit WrappingStep(std::unique_ptr<ManifestStep> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] Result<void> manifest(const RenderedManifest& manifest) final {
    if (Result<void> done = inner_->manifest(manifest); !done) return done;
    applied(manifest);
    return {};
  }
  bool needsStoredCommits() const override { return inner_->needsStoredCommits(); }
  void repository(const std::string& uri, const std::string& from, const std::string& to) override {
    inner_->repository(uri, from, to);
  }
  [[nodiscard]] Result<void> sourceDone(const std::string& source, bool applied) override {
    return inner_->sourceDone(source, applied);
  }
  void finish() override { inner_->finish(); }

 protected:
  virtual void applied(const RenderedManifest& manifest) { (void)manifest; }

 private:
  std::unique_ptr<ManifestStep> inner_;
};

}  // namespace quorvane
