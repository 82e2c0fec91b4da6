/*
 * Works out what a run would change without applying it. Manifests pass through a filter for
 * custom resources whose definitions the run would create, then a diff against the cluster, then a
 * check for files without objects; the results go into the shared record. The summary and the
 * outcome are read from that record's counters, so both belong after the manifests and
 * repositories have been planned.
 */
#include "plan.h"

#include "kube/kubectl.h"
#include "kube/empty_manifest.h"
#include "kube/manifest_objects.h"
#include "render.h"
#include "support/log.h"
#include "support/readfile.h"

namespace quorvane {

Result<std::optional<std::string>> Plan::comparable(const RenderedManifest& manifest, bool& created) {
  created = false;
  if (!manifest.place || record_.createdKinds_.empty()) return manifest.file;
  // An ordered run read every file as YAML before planning it.
  auto file = readManifestFile(manifest.file, manifest.line);
  // A file that cannot be read as documents is compared whole instead of ending the plan here.
  if (!file) return manifest.file;
  // These point into file->documents, so file has to stay alive until the kept documents are
  // joined.
  std::vector<const ManifestDocument*> kept;
  for (const ManifestDocument& document : file->documents) {
    bool creates = false;
    for (const ManifestObject& object : document.objects) {
      if (!definedBy(record_.createdKinds_, object.object)) continue;
      logLine(wouldCreateLine(object.object));
      creates = true;
    }
    // A document is kept or dropped whole: one object of a created kind leaves out its neighbours
    // in the same document too. With three documents, one of them such a resource, two are kept.
    if (creates) created = true;
    else kept.push_back(&document);
  }
  if (!created) return manifest.file;
  if (kept.empty()) return std::nullopt;
  auto rest = writeRenderedText(target_.baseDir, manifest.source.commit,
                                joinManifestDocuments(file->text, kept));
  if (!rest) return std::unexpected(rest.error());
  return *rest;
}

Result<void> Plan::manifest(const RenderedManifest& manifest) {
  const ManifestSource& source = manifest.source;
  bool created = false;
  auto compared = comparable(manifest, created);
  if (!compared) return std::unexpected(compared.error());
  // Stays true when no diff runs, which covers both a missing namespace and a file whose documents
  // were all left out.
  bool changed = true;
  std::string diff;
  if (namespaceExists_ && *compared) {
    auto differences = kubeDiffFile(target_.namespaceName, **compared);
    if (!differences) return std::unexpected(differences.error());
    // Without created, a file whose remaining documents match the cluster would count as unchanged
    // although a resource was left out.
    changed = differences->changed || created;
    diff = std::move(differences->text);
  }
  // kubectl diff finds no difference in a file without objects, where the
  // apply fails.
  std::optional<std::string> failure;
  // A reported difference already shows that the file holds an object, so the file is read again
  // only when that is not known.
  if (!changed || !namespaceExists_) {
    auto text = readFile(manifest.file);
    if (text && rendersToNoObject(*text)) {
      logLine("Would fail: " + manifest.line + " renders to no object");
      failure = "renders to no object";
      // Needed for a missing namespace, where changed is still true at this point.
      changed = false;
      ++record_.emptyManifests_;
    }
  }
  ++record_.manifests_;
  if (changed) ++record_.changedManifests_;
  if (record_.document) {
    const bool local = source.repository.empty();
    // The file as the log line names it.
    PlanDocument::Manifest entry{local ? std::string(kLocalSource) : source.repository, source.commit,
                                 source.shownPath, changed, std::move(diff)};
    entry.failure = std::move(failure);
    if (manifest.place) {
      entry.wave = manifest.place->wave;
      entry.stage = std::string(stageName(manifest.place->stage));
    }
    record_.document->manifests.push_back(std::move(entry));
  }
  return {};
}

void Plan::repository(const std::string& uri, const std::string& from, const std::string& to) {
  ++record_.repositories_;
  if (record_.document) {
    record_.document->repositories.push_back(PlanDocument::Repository{
        uri, from.empty() ? std::nullopt : std::optional<std::string>(from), to});
  }
  // An empty from differs from a commit, so a repository deployed for the first time counts as
  // moving.
  if (from == to) {
    logLine({"Plan:", uri, to, "(unchanged)"});
    return;
  }
  ++record_.movingRepositories_;
  logLine({"Plan:", uri, from.empty() ? "(none)" : from, "->", to});
}

void PlanRecord::pruned(const std::vector<PrunedObject>& objects) {
  // Set even for an empty list, so the summary then ends with "0 objects would be pruned".
  pruned_ = objects.size();
  if (!document) return;
  for (const PrunedObject& object : objects) {
    document->prune.push_back(PlanDocument::Pruned{object.ref, object.source});
  }
}

void PlanRecord::definitionsCreated(const std::vector<DefinedKind>& kinds) {
  createdKinds_.insert(createdKinds_.end(), kinds.begin(), kinds.end());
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
  // With three manifests, one differing and one empty, the summary says 1 of 3 would change and
  // this still returns an error.
  if (emptyManifests_ == 0) return {};
  return fail("The run would fail: " + std::to_string(emptyManifests_) +
              (emptyManifests_ == 1 ? " manifest renders" : " manifests render") + " to no object");
}

}  // namespace quorvane
