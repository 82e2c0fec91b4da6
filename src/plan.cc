#include "plan.h"

#include "kube/kubectl.h"
#include "support/log.h"

namespace quorvane {

Result<void> Plan::manifest(const RenderedManifest& manifest) {
  const ManifestSource& source = manifest.source;
  bool changed = true;
  std::string diff;
  if (namespaceExists_) {
    auto compared = kubeDiffFile(target_.namespaceName, manifest.file);
    if (!compared) return std::unexpected(compared.error());
    changed = compared->changed;
    diff = std::move(compared->text);
  }
  ++record_.manifests_;
  if (changed) ++record_.changedManifests_;
  if (record_.document) {
    const bool local = source.repository.empty();
    // The file as the log line names it.
    std::string file = source.shownPath;
    record_.document->manifests.push_back(PlanDocument::Manifest{
        local ? std::string(kLocalSource) : source.repository, source.commit, std::move(file),
        changed, std::move(diff)});
  }
  return {};
}

void Plan::repository(const std::string& uri, const std::string& from, const std::string& to) {
  ++record_.repositories_;
  if (record_.document) {
    record_.document->repositories.push_back(PlanDocument::Repository{
        uri, from.empty() ? std::nullopt : std::optional<std::string>(from), to});
  }
  if (from == to) {
    logLine({"Plan:", uri, to, "(unchanged)"});
    return;
  }
  ++record_.movingRepositories_;
  logLine({"Plan:", uri, from.empty() ? "(none)" : from, "->", to});
}

void PlanRecord::pruned(const std::vector<PrunedObject>& objects) {
  pruned_ = objects.size();
  if (!document) return;
  for (const PrunedObject& object : objects) {
    document->prune.push_back(PlanDocument::Pruned{object.ref, object.source});
  }
}

void PlanRecord::logSummary() const {
  std::string line = "Plan: " + std::to_string(changedManifests_) + " of " +
                     std::to_string(manifests_) + " manifests would change; " +
                     std::to_string(movingRepositories_) + " of " + std::to_string(repositories_) +
                     " repositories would move";
  if (pruned_) line += "; " + std::to_string(*pruned_) + " objects would be pruned";
  logLine(line);
}

}  // namespace quorvane
