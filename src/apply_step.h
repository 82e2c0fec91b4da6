// The step of a real run: each rendered manifest is applied with kubectl.
#pragma once

#include <utility>

#include "manifest_step.h"

namespace quorvane {

class KubectlApply final : public ManifestStep {
 public:
  explicit KubectlApply(KubeTarget target) : target_(std::move(target)) {}

  // kubeApplyFile of manifest.file into target.namespaceName.
  // Errors: kubeApplyFile's.
  [[nodiscard]] Result<void> manifest(const RenderedManifest& manifest) override;

 private:
  KubeTarget target_;
};

}  // namespace quorvane
