#include "repositories.h"

#include <memory>
#include <optional>
#include <vector>

#include "git/fetch_scheduler.h"
#include "git/object_cache.h"
#include "git/remote.h"
#include "git/working_copy.h"
#include "support/environment.h"
#include "support/log.h"

namespace quorvane {
namespace {

bool isUpdateTarget(const Repository& repository, const UpdateRequest& update) {
  return !repository.Name.empty() && repository.Name == update.repository && !update.ref.empty();
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A repository checked out, and what is recorded of it once it is done.
struct CheckedOut {
  std::string name;
  std::string shownUri;
  std::string stored;  // what the state store held for it
  std::string commit;  // what was checked out
  bool applied = false;  // false: its commit is the one already deployed
  std::size_t artifactEntry = 0;
};

// Forgetting the deployed commit would silently move the repository on
// the next run.
Result<void> recordCommit(DeployedCommits* commits, const std::string& shownUri, const std::string& hash) {
  if (commits == nullptr) return {};
  auto written = commits->write(shownUri, hash);
  if (!written) {
    return std::unexpected(
        storeFailure(commits->store(), "Failed to record the deployed commit of " + shownUri + " in", written.error()));
  }
  return {};
}

// A repository is recorded only when the run may go on: an interrupted one
// is left unrecorded.
Result<void> repositoryDone(ManifestPass& pass, DeployedCommits* commits, ArtifactRecord& artifact,
                            const CheckedOut& done) {
  if (Result<void> going = pass.checkpoint(); !going) return going;
  if (Result<void> sourced = pass.step().sourceDone(done.shownUri, done.applied); !sourced) {
    return sourced;
  }
  if (Result<void> recorded = recordCommit(commits, done.shownUri, done.commit); !recorded) {
    return recorded;
  }
  pass.step().repository(done.shownUri, done.stored, done.commit);
  artifact.repositories[done.artifactEntry] = {done.name, done.shownUri, done.commit};
  return {};
}

// The repositories of one run, each at its turn.
class RepositoryPass {
 public:
  RepositoryPass(const Settings& settings, DeployedCommits* commits, ManifestPass& pass,
                 ApplyArrangement& arrangement, ArtifactRecord& artifact)
      : settings_(settings),
        commits_(commits),
        pass_(pass),
        arrangement_(arrangement),
        artifact_(artifact),
        update_(readUpdateRequest(settings)),
        place_{settings.baseDir, settings.localFolder()} {
    // Each URI is read once. A password in it never reaches a log line, a
    // state key or the artifact: they show the remote's shown().
    for (const Repository& repository : settings.repositories) remotes_.emplace_back(repository.URI);
  }

  // With the object cache, every repository is fetched ahead, several at a
  // time; each is still checked out, applied and recorded at its turn.
  // However the pass ends, the scheduler's destructor aborts the fetches
  // still under way before it returns, so that a failure is reported once
  // they are gone.
  Result<void> startFetching() {
    if (!settings_.cacheDir || settings_.repositories.empty()) return {};
    if (Result<void> prepared = prepareCacheDirectory(*settings_.cacheDir); !prepared) return prepared;
    auto started = FetchScheduler::start(FetchSettings{*settings_.cacheDir}, remotes_);
    if (!started) return fail("Failed to start fetching: " + started.error().message);
    prefetch_ = std::move(*started);
    return {};
  }

  Result<void> deploy(std::size_t index) {
    const Repository& repository = settings_.repositories[index];
    if (Result<void> going = pass_.checkpoint(); !going) return going;
    const std::string& shownUri = remotes_[index].shown();
    auto stored = storedCommit(repository, shownUri);
    if (!stored) return std::unexpected(stored.error());
    const Checkout checkout = chooseCheckout(settings_.defaultBranch, repository, update_, *stored);

    auto applyChangedFile = [&](const std::string& path, const std::string& hash) -> Result<void> {
      std::string line = shownUri + " " + hash + " " + baseName(path);
      if (hash == checkout.knownCommit) {
        logLine(line);
        return {};
      }
      auto rendered = pass_.render(ManifestSource{path, baseName(path), shownUri, hash}, std::move(line));
      if (!rendered) return std::unexpected(rendered.error());
      return arrangement_.add(std::move(*rendered));
    };
    auto hash = prefetch_ ? cloneFiles(place_, prefetch_->source(index), checkout.ref, applyChangedFile)
                          : cloneFiles(place_, remotes_[index], checkout.ref, applyChangedFile);
    // A checkpoint that failed between files ends the pass with its own
    // error, as it stood when it failed.
    if (pass_.halted()) return std::unexpected(*pass_.halted());
    if (Result<void> going = pass_.checkpoint(); !going) return going;
    if (!hash) {
      return fail("Failure while cloning files for " + shownUri + ": " + hash.error().message);
    }
    // Its place in the artifact is taken at its turn, so that the artifact
    // lists the repositories in configuration order whenever each is done.
    CheckedOut done{repository.Name, shownUri, *stored, *hash, *hash != checkout.knownCommit,
                    artifact_.repositories.size()};
    artifact_.repositories.emplace_back();
    const int wave = index < settings_.repositoryWaves.size() ? settings_.repositoryWaves[index] : 0;
    return arrangement_.endSource(SourceEnd{
        shownUri, wave, [&pass = pass_, commits = commits_, &artifact = artifact_, done] {
          return repositoryDone(pass, commits, artifact, done);
        }});
  }

 private:
  // What the store holds for the repository: read when the policy reads it
  // (nothing else names the commit) or the step wants it in every case;
  // empty otherwise.
  Result<std::string> storedCommit(const Repository& repository, const std::string& shownUri) {
    const bool policyReadsStore = !isUpdateTarget(repository, update_) && repository.Commit.empty();
    if (commits_ == nullptr || !(policyReadsStore || pass_.step().needsStoredCommits())) {
      return std::string();
    }
    auto got = commits_->read(shownUri);
    // Taking a failed read for "nothing deployed yet" would deploy the
    // default branch's head over a pinned commit (or plan a move from
    // "(none)").
    if (!got) {
      return std::unexpected(storeFailure(commits_->store(),
                                          "Failed to read the deployed commit of " + shownUri + " from",
                                          got.error()));
    }
    return got->value_or("");
  }

  const Settings& settings_;
  DeployedCommits* commits_;
  ManifestPass& pass_;
  ApplyArrangement& arrangement_;
  ArtifactRecord& artifact_;
  const UpdateRequest update_;
  const CheckoutPlace place_;
  std::vector<Remote> remotes_;
  std::unique_ptr<FetchScheduler> prefetch_;
};

}  // namespace

UpdateRequest readUpdateRequest(const Settings& settings) {
  return UpdateRequest{environmentValue(settings.updateRepoVar).value_or(""),
                       environmentValue(settings.updateRefVar).value_or("")};
}

Checkout chooseCheckout(const std::string& defaultBranch, const Repository& repository,
                        const UpdateRequest& update, const std::string& stored) {
  if (isUpdateTarget(repository, update)) return Checkout{update.ref, repository.Commit};
  std::string known = repository.Commit.empty() ? stored : repository.Commit;
  if (!known.empty()) return Checkout{known, known};
  return Checkout{"refs/remotes/origin/" + defaultBranch, ""};
}

Result<void> deployRepositories(const Settings& settings, DeployedCommits* commits,
                                ManifestPass& pass, ApplyArrangement& arrangement,
                                ArtifactRecord& artifact) {
  RepositoryPass repositories(settings, commits, pass, arrangement, artifact);
  if (Result<void> started = repositories.startFetching(); !started) return started;
  for (std::size_t index = 0; index < settings.repositories.size(); ++index) {
    if (Result<void> deployed = repositories.deploy(index); !deployed) return deployed;
  }
  return {};
}

}  // namespace quorvane
