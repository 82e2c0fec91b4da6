/*
 * Passes a rendered file to kubeApplyFile and returns its result unchanged.
 */
#include "apply_step.h"

#include "kube/kubectl.h"

namespace quorvane {

Result<void> KubectlApply::manifest(const RenderedManifest& manifest) {
  return kubeApplyFile(target_.namespaceName, manifest.file);
}

}  // namespace quorvane
