#include "plan.h"

#include "kube/kubectl.h"
#include "kube/empty_manifest.h"
#include "render.h"
#include "rollout_step.h"
#include "support/log.h"
#include "support/readfile.h"

namespace quorvane {

Result<RenderedManifest> Plan::manifest(const ManifestSource& source, tmpl::Variables& variables) {
  // A template error must end a dry run just as it ends a real one, so the
  // manifest is rendered even when there is nothing to compare it with.
  auto file = renderManifest(target_.baseDir, source.path, source.commit, variables);
  if (!file) return std::unexpected(file.error());
  RenderedManifest rendered{std::move(*file)};
  bool changed = true;
  std::string diff;
  if (namespaceExists_) {
    auto compared = kubeDiffFile(target_.namespaceName, rendered.file);
    if (!compared) return std::unexpected(compared.error());
    changed = compared->changed;
    diff = std::move(compared->text);
  }
  // kubectl diff finds no difference in a file without objects, where the
  // apply fails.
  std::optional<std::string> failure;
  if (!changed || !namespaceExists_) {
    auto text = readFile(rendered.file);
    if (text && rendersToNoObject(*text)) {
      logLine("Would fail: " + rolloutSource(source) + " renders to no object");
      failure = "renders to no object";
      changed = false;
      ++record_.emptyManifests_;
    }
  }
  ++record_.manifests_;
  if (changed) ++record_.changedManifests_;
  if (record_.document) {
    const bool local = source.repository.empty();
    // The file as the log line names it.
    std::string file = source.shownPath;
    record_.document->manifests.push_back(PlanDocument::Manifest{
        local ? std::string(kLocalSource) : source.repository, source.commit, std::move(file),
        changed, std::move(diff), std::move(failure)});
  }
  return rendered;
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

Result<void> PlanRecord::outcome() const {
  if (emptyManifests_ == 0) return {};
  return fail("The run would fail: " + std::to_string(emptyManifests_) +
              (emptyManifests_ == 1 ? " manifest renders" : " manifests render") + " to no object");
}

}  // namespace quorvane
