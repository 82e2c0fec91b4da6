#include "repositories.h"

#include <memory>
#include <optional>
#include <vector>

#include "git/fetch_scheduler.h"
#include "git/remote.h"
#include "git/working_copy.h"
#include "git/object_cache.h"
#include "support/environment.h"
#include "support/log.h"
#include "support/readfile.h"

namespace quorvane {
namespace {

bool isUpdateTarget(const Repository& repository, const UpdateRequest& update) {
  return !repository.Name.empty() && repository.Name == update.repository && !update.ref.empty();
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void logFailedFile(const std::string& path) {
  auto content = readFile(path);
  logLine("Failed to apply file:");
  logLine(content ? *content : std::string());
}

UpdateRequest readUpdateRequest(const Config& config) {
  return UpdateRequest{environmentValue(config.UpdateRepoVar).value_or(""),
                       environmentValue(config.UpdateRefVar).value_or("")};
}

Checkout chooseCheckout(const Config& config, const Repository& repository,
                        const UpdateRequest& update, const std::string& stored) {
  if (isUpdateTarget(repository, update)) return Checkout{update.ref, repository.Commit};
  std::string known = repository.Commit.empty() ? stored : repository.Commit;
  if (!known.empty()) return Checkout{known, known};
  return Checkout{"refs/remotes/origin/" + config.DefaultBranch, ""};
}

Result<void> deployRepositories(const Config& config, State* state, tmpl::Variables& variables,
                                Config& artifact, const Checkpoint& checkpoint,
                                ManifestStep& step) {
  // Each URI is read once. A password in it never reaches a log line, a state
  // key or the artifact: they show the remote's shown().
  std::vector<Remote> remotes;
  for (const Repository& repository : config.Repositories) remotes.emplace_back(repository.URI);
  const UpdateRequest update = readUpdateRequest(config);
  const CheckoutPlace place{config.BaseDir, config.KubeFolder};

  // With the object cache, every repository is fetched ahead, several at a
  // time; each is still checked out, applied and recorded at its turn. However
  // the pass ends, the scheduler's destructor aborts the fetches still under
  // way before it returns, so that a failure is reported once they are gone.
  std::unique_ptr<FetchScheduler> prefetch;
  std::optional<std::string> cacheDir = cacheDirectory(config.CacheDir);
  if (cacheDir && !config.Repositories.empty()) {
    if (Result<void> prepared = prepareCacheDirectory(*cacheDir); !prepared) return prepared;
    auto started = FetchScheduler::start(FetchSettings{*cacheDir}, remotes);
    if (!started) return fail("Failed to start fetching: " + started.error().message);
    prefetch = std::move(*started);
  }
  for (std::size_t index = 0; index < config.Repositories.size(); ++index) {
    const Repository& repository = config.Repositories[index];
    if (Result<void> going = checkpoint(); !going) return going;
    const std::string& shownUri = remotes[index].shown();
    const std::string key = stateKey(config.Namespace, shownUri);

    // The policy reads the store only when nothing else names the commit; a
    // step may want what it holds in every case.
    const bool policyReadsStore = !isUpdateTarget(repository, update) && repository.Commit.empty();
    std::string stored;
    if (state != nullptr && (policyReadsStore || step.needsStoredCommits())) {
      auto got = state->Get(key);
      // Taking a failed read for "nothing deployed yet" would deploy the
      // default branch's head over a pinned commit (or plan a move from
      // "(none)").
      if (!got) {
        return fail("Failed to read the deployed commit of " + shownUri + " from redis: " +
                    got.error().message);
      }
      stored = got->value_or("");
    }
    const Checkout checkout = chooseCheckout(config, repository, update, stored);

    // A checkpoint that fails between files ends the pass with its own error,
    // as it stood when it failed.
    std::optional<Error> halted;
    auto applyChangedFile = [&](const std::string& path, const std::string& hash) -> Result<void> {
      logLine({shownUri, hash, baseName(path)});
      if (hash == checkout.knownCommit) return {};
      if (Result<void> going = checkpoint(); !going) {
        halted = going.error();
        return going;
      }
      auto applied = step.manifest(ManifestSource{path, baseName(path), shownUri, hash}, variables);
      // A kubectl ended by a forwarded signal has not failed on its own.
      if (Result<void> going = checkpoint(); !going) {
        halted = going.error();
        return going;
      }
      if (!applied) {
        logFailedFile(path);
        return std::unexpected(applied.error());
      }
      return {};
    };

    auto hash = prefetch ? cloneFiles(place, prefetch->source(index), checkout.ref, applyChangedFile)
                         : cloneFiles(place, remotes[index], checkout.ref, applyChangedFile);
    if (halted) return std::unexpected(*halted);
    // A repository is recorded only when the run may go on: an interrupted
    // one is left unrecorded.
    if (Result<void> going = checkpoint(); !going) return going;
    if (!hash) {
      return fail("Failure while cloning files for " + shownUri + ": " + hash.error().message);
    }
    if (Result<void> recorded = step.sourceDone(shownUri, *hash != checkout.knownCommit);
        !recorded) {
      return recorded;
    }

    if (state != nullptr) {
      auto written = state->Set(key, *hash);
      // Forgetting the deployed commit would silently move the repository
      // on the next run.
      if (!written) {
        return fail("Failed to record the deployed commit of " + shownUri + " in redis: " +
                    written.error().message);
      }
    }
    step.repository(shownUri, stored, *hash);
    artifact.Repositories.push_back(Repository{repository.Name, shownUri, *hash});
  }
  return {};
}

}  // namespace quorvane
