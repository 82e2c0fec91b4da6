#include "plan.h"

#include "support/log.h"

namespace quorvane {

Result<void> Plan::manifest(const KubeTarget& target, const std::string& path,
                            const std::string& tag, tmpl::Variables& variables) {
  bool changed = true;
  if (namespaceExists_) {
    auto compared = kubeDiff(target, path, tag, variables);
    if (!compared) return std::unexpected(compared.error());
    changed = *compared;
  } else {
    // A template error must end a dry run just as it ends a real one, so the
    // manifest is rendered even though there is nothing to compare it with.
    auto rendered = renderManifest(target, path, tag, variables);
    if (!rendered) return std::unexpected(rendered.error());
  }
  ++manifests_;
  if (changed) ++changedManifests_;
  return {};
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

void Plan::logSummary() const {
  logLine("Plan: " + std::to_string(changedManifests_) + " of " + std::to_string(manifests_) +
          " manifests would change; " + std::to_string(movingRepositories_) + " of " +
          std::to_string(repositories_) + " repositories would move");
}

}  // namespace quorvane
