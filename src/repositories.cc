#include "repositories.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "fetch_scheduler.h"
#include "git.h"
#include "kubernetes.h"
#include "object_cache.h"
#include "support/log.h"
#include "support/readfile.h"
#include "support/url.h"

namespace quorvane {
namespace {

std::string environmentValue(const std::string& name) {
  if (name.empty()) return {};
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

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
  return UpdateRequest{environmentValue(config.UpdateRepoVar), environmentValue(config.UpdateRefVar)};
}

Checkout chooseCheckout(const Config& config, const Repository& repository,
                        const UpdateRequest& update, const std::string& stored) {
  if (isUpdateTarget(repository, update)) return Checkout{update.ref, repository.Commit};
  std::string known = repository.Commit.empty() ? stored : repository.Commit;
  if (!known.empty()) return Checkout{known, known};
  return Checkout{"refs/remotes/origin/" + config.DefaultBranch, ""};
}

void deployRepositories(const Config& config, State* state, tmpl::Variables& variables,
                        Config& artifact, const Checkpoint& checkpoint, Plan* plan) {
  const UpdateRequest update = readUpdateRequest(config);
  const KubeTarget target{config.Namespace, config.BaseDir};
  const CheckoutPlace place{config.BaseDir, config.KubeFolder};

  // With the object cache, every repository is fetched ahead, several at a
  // time; each is still checked out, applied and recorded at its turn.
  std::unique_ptr<FetchScheduler> prefetch;
  std::optional<std::string> cacheDir = cacheDirectory(config.CacheDir);
  if (cacheDir && !config.Repositories.empty()) {
    if (Result<void> prepared = prepareCacheDirectory(*cacheDir); !prepared) {
      logFatal(prepared.error().message);
    }
    std::vector<std::string> urls;
    for (const Repository& repository : config.Repositories) urls.push_back(repository.URI);
    auto started = FetchScheduler::start(FetchSettings{*cacheDir}, std::move(urls));
    if (!started) logFatal("Failed to start fetching: " + started.error().message);
    prefetch = std::move(*started);
  }
  // Stops the run; fetches still under way are aborted first.
  auto stop = [&prefetch](const std::string& message) {
    if (prefetch) prefetch->abort();
    logFatal(message);
  };

  for (std::size_t index = 0; index < config.Repositories.size(); ++index) {
    const Repository& repository = config.Repositories[index];
    checkpoint();
    // A password in the URL never reaches a log line, a state key or the
    // artifact.
    const std::string shownUri = redactUrl(repository.URI);
    const std::string key = stateKey(config.Namespace, shownUri);

    // The policy reads the store only when nothing else names the commit; a
    // plan line shows what the store holds in every case.
    const bool policyReadsStore = !isUpdateTarget(repository, update) && repository.Commit.empty();
    std::string stored;
    if (state != nullptr && (policyReadsStore || plan != nullptr)) {
      auto got = state->Get(key);
      if (got) {
        stored = *got;
      } else if (got.error().message != "redis: nil") {
        // Taking a failed read for "nothing deployed yet" would deploy the
        // default branch's head over a pinned commit (or plan a move from
        // "(none)").
        stop("Failed to read the deployed commit of " + shownUri + " from redis: " +
             got.error().message);
      }
    }
    const Checkout checkout = chooseCheckout(config, repository, update, stored);

    auto applyChangedFile = [&](const std::string& path, const std::string& hash) -> Result<void> {
      logLine({shownUri, hash, baseName(path)});
      if (hash == checkout.knownCommit) return {};
      checkpoint();
      auto applied = plan != nullptr ? plan->manifest(target, path, hash, variables)
                                     : kubeApply(target, path, hash, variables);
      // A kubectl ended by a forwarded signal has not failed on its own.
      checkpoint();
      if (!applied) {
        logFailedFile(path);
        return std::unexpected(applied.error());
      }
      return {};
    };

    auto hash = prefetch ? cloneFiles(place, repository.URI, checkout.ref, applyChangedFile,
                                      prefetch->source(index))
                         : cloneFiles(place, repository.URI, checkout.ref, applyChangedFile);
    // A repository is recorded only when the run may go on: an interrupted
    // one is left unrecorded.
    checkpoint();
    if (!hash) stop("Failure while cloning files for " + shownUri + ": " + hash.error().message);

    if (state != nullptr) {
      auto written = state->Set(key, *hash);
      // Forgetting the deployed commit would silently move the repository
      // on the next run.
      if (!written) {
        stop("Failed to record the deployed commit of " + shownUri + " in redis: " +
             written.error().message);
      }
    }
    if (plan != nullptr) plan->repository(shownUri, stored, *hash);
    artifact.Repositories.push_back(Repository{repository.Name, shownUri, *hash});
  }
}

}  // namespace quorvane
