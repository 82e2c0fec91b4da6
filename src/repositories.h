// The repository pass: deploys the configured repositories one after the
// other, each at the commit the deployment policy picks.
#pragma once

#include <functional>
#include <string>

#include "config.h"
#include "manifest_step.h"
#include "store/state.h"
#include "template/template.h"

namespace quorvane {

// The update request: the values of the variables that the configuration's
// UpdateRepoVar and UpdateRefVar name (empty when unset or unnamed).
struct UpdateRequest {
  std::string repository;
  std::string ref;
};
UpdateRequest readUpdateRequest(const Config& config);

// What the pass decided for one repository.
struct Checkout {
  std::string ref;          // a full reference name or a full commit hash
  std::string knownCommit;  // the commit regarded as already deployed, or empty
};

// Picks the ref and the known commit of `repository`. `stored` is what the
// state store holds for it (empty when nothing is stored or there is no store);
// it is only consulted when neither an update request nor the configuration
// names a commit.
Checkout chooseCheckout(const Config& config, const Repository& repository,
                        const UpdateRequest& update, const std::string& stored);

// After a failed apply: logs "Failed to apply file:" and then the file's whole
// content as one further line (an empty line when it cannot be read).
void logFailedFile(const std::string& path);

// Called by the pass before each repository, before and after each manifest
// and before each state write: an error ends the pass with that error (a stop
// was requested, the deployment lock was lost).
using Checkpoint = std::function<Result<void>()>;

// Deploys every repository of `config` (defaults applied, KubeFolder without
// its trailing "/"), handing each file to apply to `step`, reading and
// writing `commits` when it is not null and appending one entry per repository
// to `artifact`. Ends at the first failure, leaving the repositories before it
// recorded.
//
// Unless config.CacheDir is "off" (see cacheDirectory), the repositories are
// fetched through the object cache, up to four at a time (see FetchSettings)
// and ahead of their turn, while everything visible (the "URL REF" lines, log
// lines, manifests and state writes) happens in order as without it; a failed
// repository ends the pass at its turn, the fetches of later ones aborted
// before it returns.
//
// The state store is read when the policy needs it (see chooseCheckout) or
// step.needsStoredCommits(); step.repository gets what it holds (empty
// without a store) and the commit checked out; step.sourceDone gets each
// repository (URI password masked) before its state write. With a dry run's
// step, `commits` is expected to be a view of a dry-run store
// (newDryRunStore), written to as usual.
//
// Errors, URI with its password masked:
//   prepareCacheDirectory's, before the first repository;
//   "Failed to start fetching: " + FetchScheduler::start's;
//   the checkpoint's;
//   "Failed to read the deployed commit of URI from redis: " +
//   DeployedCommits::read's;
//   "Failure while cloning files for URI: " + cloneFiles's, among them the
//   step's (after "Failed to apply file:" and the file's content are logged);
//   step.sourceDone's;
//   "Failed to record the deployed commit of URI in redis: " +
//   DeployedCommits::write's.
[[nodiscard]] Result<void> deployRepositories(const Config& config, DeployedCommits* commits,
                                              tmpl::Variables& variables, Config& artifact,
                                              const Checkpoint& checkpoint, ManifestStep& step);

}  // namespace quorvane
