#include "apply_step.h"

#include "kube/kubectl.h"
#include "render.h"

namespace quorvane {

Result<RenderedManifest> KubectlApply::manifest(const ManifestSource& source,
                                                tmpl::Variables& variables) {
  auto rendered = renderManifest(target_.baseDir, source.path, source.commit, variables);
  if (!rendered) return std::unexpected(rendered.error());
  if (Result<void> applied = kubeApplyFile(target_.namespaceName, *rendered); !applied) {
    return std::unexpected(applied.error());
  }
  return RenderedManifest{std::move(*rendered)};
}

}  // namespace quorvane
