// The step of a real run: each manifest is rendered into the work directory
// and applied with kubectl.
#pragma once

#include <utility>

#include "manifest_step.h"

namespace quorvane {

class KubectlApply final : public ManifestStep {
 public:
  explicit KubectlApply(KubeTarget target) : target_(std::move(target)) {}

  // renderManifest of the source (its commit as the tag) into
  // target.baseDir, then kubeApplyFile into target.namespaceName; returns
  // the rendered file. Errors: renderManifest's, then kubeApplyFile's.
  [[nodiscard]] Result<RenderedManifest> manifest(const ManifestSource& source,
                                                  tmpl::Variables& variables) override;

 private:
  KubeTarget target_;
};

}  // namespace quorvane
