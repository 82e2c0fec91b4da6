#include "plan.h"

#include "support/log.h"

namespace quorvane {

Result<RenderedManifest> Plan::manifest(const ManifestSource& source, tmpl::Variables& variables) {
  RenderedManifest rendered;
  bool changed = true;
  if (namespaceExists_) {
    auto compared = kubeDiff(target_, source.path, source.commit, variables);
    if (!compared) return std::unexpected(compared.error());
    rendered.file = std::move(compared->file);
    changed = compared->changed;
  } else {
    // A template error must end a dry run just as it ends a real one, so the
    // manifest is rendered even though there is nothing to compare it with.
    auto file = renderManifest(target_, source.path, source.commit, variables);
    if (!file) return std::unexpected(file.error());
    rendered.file = std::move(*file);
  }
  ++manifests_;
  if (changed) ++changedManifests_;
  return rendered;
}

void Plan::repository(const std::string& uri, const std::string& from, const std::string& to) {
  ++repositories_;
  if (from == to) {
    logLine({"Plan:", uri, to, "(unchanged)"});
    return;
  }
  ++movingRepositories_;
  logLine({"Plan:", uri, from.empty() ? "(none)" : from, "->", to});
}

void Plan::finish() {
  logLine("Plan: " + std::to_string(changedManifests_) + " of " + std::to_string(manifests_) +
          " manifests would change; " + std::to_string(movingRepositories_) + " of " +
          std::to_string(repositories_) + " repositories would move");
}

}  // namespace quorvane
