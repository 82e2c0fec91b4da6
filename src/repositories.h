// The repository pass: deploys the configured repositories one after the
// other, each at the commit the deployment policy picks.
#pragma once

#include <string>

#include "apply_arrangement.h"
#include "artifact.h"
#include "manifest_pass.h"
#include "settings.h"
#include "store/state.h"

namespace quorvane {

// The update request: the values of the variables that the configuration's
// updateRepoVar and updateRefVar name (empty when unset or unnamed).
struct UpdateRequest {
  std::string repository;
  std::string ref;
};
UpdateRequest readUpdateRequest(const Settings& settings);

// What the pass decided for one repository.
struct Checkout {
  std::string ref;          // a full reference name or a full commit hash
  std::string knownCommit;  // the commit regarded as already deployed, or empty
};

// Picks the ref and the known commit of `repository`. `stored` is what the
// state store holds for it (empty when nothing is stored or there is no store);
// it is only consulted when neither an update request nor the configuration
// names a commit; `defaultBranch` is the configuration's.
Checkout chooseCheckout(const std::string& defaultBranch, const Repository& repository,
                        const UpdateRequest& update, const std::string& stored);

// Deploys every repository of `settings`: each file to apply is rendered by
// `pass` (whose checkpoint also runs before each repository and before each
// state write) and added to `arrangement`, which decides when it is applied
// and when the repository is done (SourceEnd::done: the checkpoint,
// sourceDone, the state write, repository() and its artifact entry). The
// state store `commits` is read and written when it is not null; `artifact`
// gets one entry per repository, in configuration order, filled in when the
// repository is done. A file of a repository whose commit is the one
// already deployed is logged ("URI COMMIT FILE") and not rendered. Ends at
// the first failure, leaving the repositories done before it recorded.
//
// Unless settings.cacheDir is nothing, the repositories are fetched through
// the object cache, up to four at a time (see FetchSettings) and ahead of
// their turn, while everything visible (the "URL REF" lines, log lines,
// manifests and state writes) happens in order as without it; a failed
// repository ends the pass at its turn, the fetches of later ones aborted
// before it returns.
//
// The state store is read when the policy needs it (see chooseCheckout) or
// the step's needsStoredCommits(); the step's repository() gets what it holds
// (empty without a store) and the commit checked out, after the state write;
// its sourceDone() gets each repository (URI password masked) before it. With a dry
// run's step, `commits` is expected to be a view of a dry-run store
// (newDryRunStore), written to as usual.
//
// Errors, URI with its password masked:
//   prepareCacheDirectory's, before the first repository;
//   "Failed to start fetching: " + FetchScheduler::start's;
//   the checkpoint's;
//   "Failed to read the deployed commit of URI from redis: " +
//   DeployedCommits::read's;
//   "Failure while cloning files for URI: " + cloneFiles's, among them the
//   render's and the arrangement's add's (after "Failed to apply file:" and
//   the file's content are logged);
//   from the repository's done (at once with fileOrder): the checkpoint's,
//   the step's sourceDone's, "Failed to record the deployed commit of URI
//   in redis: " + DeployedCommits::write's.
// (Both store errors through storeFailure: the store's place for "redis",
// its own messages as they are.)
[[nodiscard]] Result<void> deployRepositories(const Settings& settings, DeployedCommits* commits,
                                              ManifestPass& pass, ApplyArrangement& arrangement,
                                              ArtifactRecord& artifact);

}  // namespace quorvane
