/*
 * Drives manifests through rendering and the step, logging the apply line before the checkpoint
 * and the work it announces. A checkpoint's error takes precedence over a render's or the step's,
 * and the first error leaves the rest of a group unapplied.
 */
#include "manifest_pass.h"

#include "render.h"
#include "support/log.h"
#include "support/readfile.h"

namespace quorvane {

void logFailedFile(const std::string& path) {
  // Reads the source again, so a failed render shows the template as written.
  auto content = readFile(path);
  logLine("Failed to apply file:");
  logLine(content ? *content : std::string());
}

Result<RenderedManifest> ManifestPass::render(const ManifestSource& source, std::string line) {
  auto rendered = renderManifest(baseDir_, source.path, source.commit, variables_);
  if (!rendered) {
    logLine(line);
    if (Result<void> going = checkpointOrHalt(); !going) return std::unexpected(going.error());
    logFailedFile(source.path);
    return std::unexpected(rendered.error());
  }
  return RenderedManifest{source, std::move(*rendered), std::move(line), std::nullopt};
}

Result<void> ManifestPass::apply(std::span<const RenderedManifest> group) {
  for (const RenderedManifest& manifest : group) {
    logLine(manifest.line);
    if (Result<void> going = checkpointOrHalt(); !going) return going;
    Result<void> applied = step_.manifest(manifest);
    if (Result<void> going = checkpointOrHalt(); !going) return going;
    if (!applied) {
      logFailedFile(manifest.source.path);
      return applied;
    }
  }
  return {};
}

Result<void> ManifestPass::checkpointOrHalt() {
  Result<void> going = checkpoint_();
  // Nothing clears halted_, so a later checkpoint that succeeds leaves the earlier error in place.
  if (!going) halted_ = going.error();
  return going;
}

}  // namespace quorvane
