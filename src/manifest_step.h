// What a deployment does with each manifest it would apply. The run and the
// repository pass hand every such manifest to one ManifestStep: a real run's
// applies it (KubectlApply, apply_step.h), a dry run's compares it with the
// cluster and counts it (Plan, plan.h). A step that wraps another one sees
// every rendered file together with its source.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support/error.h"
#include "template/template.h"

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

// What a step made of one manifest.
struct RenderedManifest {
  std::string file;  // the rendered file in the work directory, as kubectl was given it
};

class ManifestStep {
 public:
  virtual ~ManifestStep() = default;

  // Renders `source` (see renderManifest, with source.commit as the tag) and
  // does the step's work on the rendered file; returns that file.
  // Errors: the implementation's (see KubectlApply, Plan); files rendered
  // before a failure stay.
  [[nodiscard]] virtual Result<RenderedManifest> manifest(const ManifestSource& source,
                                                          tmpl::Variables& variables) = 0;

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
// to `inner`, and a wrapper overrides only what it adds to.
class WrappingStep : public ManifestStep {
 public:
  explicit WrappingStep(std::unique_ptr<ManifestStep> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] Result<RenderedManifest> manifest(const ManifestSource& source,
                                                  tmpl::Variables& variables) override {
    return inner_->manifest(source, variables);
  }
  bool needsStoredCommits() const override { return inner_->needsStoredCommits(); }
  void repository(const std::string& uri, const std::string& from, const std::string& to) override {
    inner_->repository(uri, from, to);
  }
  [[nodiscard]] Result<void> sourceDone(const std::string& source, bool applied) override {
    return inner_->sourceDone(source, applied);
  }
  void finish() override { inner_->finish(); }

 private:
  std::unique_ptr<ManifestStep> inner_;
};

}  // namespace quorvane
