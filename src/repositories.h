// The repository pass: deploys the configured repositories one after the
// other, each at the commit the deployment policy picks.
#pragma once

#include <functional>
#include <string>

#include "config.h"
#include "plan.h"
#include "state.h"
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

// Called by the pass before each repository, before and after each apply and
// before each state write; it stops the process itself when the run must not
// go on (a stop was requested, the deployment lock was lost).
using Checkpoint = std::function<void()>;

// Deploys every repository of `config` (defaults applied, KubeFolder without
// its trailing "/"), reading and writing `state` when it is not null and
// appending one entry per repository to `artifact`. Stops the process with a
// fatal log line on the first failure.
//
// Unless config.CacheDir is "off" (see cacheDirectory), the repositories are
// fetched through the object cache, up to four at a time (see FetchSettings)
// and ahead of their turn, while everything visible (the "URL REF" lines, log
// lines, applies and state writes) happens in order as without it; a failed
// repository stops the run at its turn and the fetches of later ones are
// aborted. Errors of the cache directory stop the run before the first
// repository.
//
// With a `plan` (a dry run), each file that would be applied goes to
// plan->manifest instead of kubeApply, and after each repository
// plan->repository gets what `state` holds for it (read in every case, empty
// without a store) and the commit checked out. `state` is then expected to be
// a dry-run view (NewDryRunState), which the pass writes to as usual.
void deployRepositories(const Config& config, State* state, tmpl::Variables& variables,
                        Config& artifact, const Checkpoint& checkpoint, Plan* plan = nullptr);

}  // namespace quorvane
