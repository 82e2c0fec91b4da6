#include "manifest_pass.h"

#include "support/log.h"
#include "support/readfile.h"

namespace quorvane {

void logFailedFile(const std::string& path) {
  auto content = readFile(path);
  logLine("Failed to apply file:");
  logLine(content ? *content : std::string());
}

Result<void> ManifestPass::apply(const ManifestSource& source) {
  if (Result<void> going = checkpointOrHalt(); !going) return going;
  auto applied = step_.manifest(source, variables_);
  if (Result<void> going = checkpointOrHalt(); !going) return going;
  if (!applied) {
    logFailedFile(source.path);
    return std::unexpected(applied.error());
  }
  return {};
}

Result<void> ManifestPass::checkpointOrHalt() {
  Result<void> going = checkpoint_();
  if (!going) halted_ = going.error();
  return going;
}

}  // namespace quorvane
