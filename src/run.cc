#include "run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "apply_step.h"
#include "artifact.h"
#include "config.h"
#include "env.h"
#include "git/working_copy.h"
#include "kube/inventory.h"
#include "inventory_step.h"
#include "kube/kubectl.h"
#include "store/locks.h"
#include "manifest_step.h"
#include "plan.h"
#include "plan_document.h"
#include "kube/prune.h"
#include "repositories.h"
#include "kube/rollout.h"
#include "rollout_step.h"
#include "store/dry_run_store.h"
#include "store/redis_store.h"
#include "store/state.h"
#include "support/cancel.h"
#include "support/log.h"
#include "support/ownership.h"
#include "support/process.h"
#include "support/syserror.h"
#include "support/url.h"

namespace quorvane {
namespace {

// The names in `directory` (hidden ones included), sorted byte-wise.
Result<std::vector<std::string>> listDirectory(const std::string& directory) {
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) return fail(pathErrorText("open", directory, errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  int code = errno;
  ::closedir(stream);
  if (code != 0) return fail(pathErrorText("readdirent", directory, code));
  std::sort(names.begin(), names.end());
  return names;
}

// Rendered manifests carry whatever the environment put into them, and kubectl
// reads them back by path. In a directory that someone else owns or may write
// to (the default lies in the shared /tmp), they could be swapped before
// kubectl reads them, so such a directory is refused. A missing one is left
// for the first write to report.
std::optional<std::string> unsafeWorkDirectory(const std::string& directory) {
  struct stat info{};
  if (::stat(directory.c_str(), &info) != 0 || safelyOwned(info)) return std::nullopt;
  return "Unsafe work directory \"" + directory +
         "\": it must belong to this user or root and must not be writable by others";
}

// "Stopped by signal: NAME" once a stop was requested.
std::optional<Error> stopError() {
  int number = stopSignal();
  if (number == 0) return std::nullopt;
  return Error{"Stopped by signal: " + signalName(number)};
}

// The locks a run holds. A run that ends well releases them with release();
// otherwise the destructor does, quickly, as the error travels up to main, so
// that the next run can start at once (nothing is rolled back).
class RunLocks {
 public:
  RunLocks() = default;
  RunLocks(const RunLocks&) = delete;
  RunLocks& operator=(const RunLocks&) = delete;
  // The namespace lock first: the next run may then start while this process
  // closes the work directory's descriptor.
  ~RunLocks() {
    if (namespaceLock_) namespaceLock_->release(false);
  }

  // The lock of the work directory, when it can be opened: a run sharing it
  // waits; one that cannot open it writes nothing there and fails on the
  // first write, as before.
  Result<void> takeWorkDirectory(const std::string& directory, const LockWait& wait) {
    auto taken = WorkDirectoryLock::take(directory, wait);
    if (!taken) return std::unexpected(taken.error());
    workDirectory_ = std::move(*taken);
    return {};
  }

  // The one place where a run takes the deployment lock of its namespace.
  Result<void> takeNamespace(StateBackend& backend, const std::string& namespaceName,
                             const LockWait& wait) {
    auto taken = backend.takeLock(namespaceName, wait);
    if (!taken) return std::unexpected(taken.error());
    namespaceName_ = namespaceName;
    namespaceLock_ = std::move(*taken);
    return {};
  }

  // Called before and after every step that changes the cluster or the state
  // store: the run goes on only while nobody asked it to stop and it still
  // holds its namespace lock, so it never applies without holding it.
  Result<void> checkpoint() const {
    if (auto stopped = stopError()) return std::unexpected(*stopped);
    if (namespaceLock_) {
      if (auto why = namespaceLock_->lost()) {
        return fail("Lost the deployment lock of " + namespaceName_ + ": " + *why);
      }
    }
    return {};
  }

  // The end of a run that succeeded, which waits for the lease's renewal to end.
  void release() {
    if (namespaceLock_) namespaceLock_->release(true);
    namespaceLock_.reset();
    workDirectory_.reset();
  }

 private:
  std::unique_ptr<WorkDirectoryLock> workDirectory_;
  std::unique_ptr<DeploymentLock> namespaceLock_;
  std::string namespaceName_;
};

// A failure that follows a stop request is reported as the stop: a kubectl
// ended by the forwarded signal, or a wait cut short, did not fail on its
// own. Called once the run's locks are released, as `ended` travels to main.
Result<void> reportedAsStop(Result<void> ended) {
  if (!ended) {
    if (auto stopped = stopError()) return std::unexpected(*stopped);
  }
  return ended;
}

// Hands every entry of the local manifest folder to `step`, ending at the
// first failure with the file's content in the log.
Result<void> deployLocalFolder(const Config& config, tmpl::Variables& variables,
                               ManifestStep& step, const RunLocks& locks) {
  auto names = listDirectory(config.KubeFolder);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string path = config.KubeFolder + "/" + name;
    const std::string shown = "./" + path;
    logLine(shown);
    if (Result<void> going = locks.checkpoint(); !going) return going;
    auto applied = step.manifest(ManifestSource{path, shown, "", ""}, variables);
    if (Result<void> going = locks.checkpoint(); !going) return going;
    if (!applied) {
      logFailedFile(path);
      return fail("Failed to apply kubernetes config: " + applied.error().message);
    }
  }
  return {};
}

// The working copy the tool was started in, as the artifact's first entry:
// the directory's last path element, the URL of its remote "origin" and the
// commit its HEAD resolves to.
Result<Repository> workingCopyEntry() {
  std::string directory(4096, '\0');
  if (::getcwd(directory.data(), directory.size()) == nullptr) {
    return fail("getwd: " + errnoText(errno));
  }
  directory.resize(directory.find('\0'));
  auto remote = getLocalRemote(".git");
  if (!remote) return std::unexpected(remote.error());
  auto head = getLocalRef(".git");
  if (!head) return std::unexpected(head.error());
  std::string name = directory.substr(directory.rfind('/') + 1);
  return Repository{name, redactUrl(*remote), *head};
}

Result<void> clearState(const Options& options) {
  // There is no configuration file here, so the wait is the default one.
  auto wait = parseLockWait("");
  if (!wait) return std::unexpected(wait.error());
  auto address = redisAddressFromOption(options.redisAddr);
  if (!address) return std::unexpected(address.error());
  std::unique_ptr<StateBackend> backend = newRedisBackend(std::move(*address));
  auto store = backend->openStore();
  if (!store) return std::unexpected(store.error());
  RunLocks locks;
  if (options.dryRun) {
    // Dry run: the view's clear lists the keys and removes nothing, so no
    // lock is needed.
    *store = newDryRunStore(std::move(*store));
  } else if (auto taken = locks.takeNamespace(*backend, options.namespaceName, *wait); !taken) {
    return taken;
  }
  DeployedCommits commits(**store, options.namespaceName);
  InventoryRecords inventory(**store, options.namespaceName);
  if (Result<void> going = locks.checkpoint(); !going) return going;
  if (Result<void> cleared = commits.clear(); !cleared) return cleared;
  if (Result<void> going = locks.checkpoint(); !going) return going;
  if (Result<void> cleared = inventory.clear(); !cleared) return cleared;
  locks.release();
  return {};
}

Result<void> deploy(const Options& options) {
  // 1-2. The configuration.
  if (options.configFile.empty()) return fail("Missing required field: config");
  auto loaded = parseConfig(options.configFile);
  if (!loaded) return std::unexpected(loaded.error());
  Config config = std::move(*loaded);

  // 3. Defaults, then the namespace option. The namespace goes onto kubectl
  // command lines, so nothing but a well-formed name may get that far.
  applyConfigDefaults(config, options.namespaceName);
  if (!validNamespace(config.Namespace)) return fail(invalidNamespaceMessage(config.Namespace));
  auto wait = parseLockWait(config.LockWait);
  if (!wait) return std::unexpected(wait.error());
  auto pruneLimit = parsePruneMax(config.PruneMax);
  if (!pruneLimit) return std::unexpected(pruneLimit.error());
  auto rolloutSettings = parseWaitSettings(config.WaitTimeout, config.WaitFailAfter);
  if (!rolloutSettings) return std::unexpected(rolloutSettings.error());

  // 4. The work directory, one level only; a failure shows up when the first
  // file is written into it. Runs sharing it never overlap.
  ::mkdir(config.BaseDir.c_str(), 0700);
  if (auto unsafe = unsafeWorkDirectory(config.BaseDir)) return fail(*unsafe);
  RunLocks locks;
  if (Result<void> taken = locks.takeWorkDirectory(config.BaseDir, *wait); !taken) return taken;

  // 5. The state store, when -redis names one, and the namespace's
  // deployment lock, held from here to the end of the run.
  std::unique_ptr<KeyValueStore> store;
  std::optional<DeployedCommits> commits;
  if (!options.redisAddr.empty()) {
    auto parsed = redisAddressFromOption(options.redisAddr);
    if (!parsed) return fail("Failed to connect to redis: " + parsed.error().message);
    std::unique_ptr<StateBackend> backend = newRedisBackend(std::move(*parsed));
    auto opened = backend->openStore();
    if (!opened) return fail("Failed to connect to redis: " + opened.error().message);
    store = std::move(*opened);
    if (options.dryRun) {
      // Dry run: the store is only read, and no lock is taken; what the run
      // would record stays in memory.
      store = newDryRunStore(std::move(store));
    } else if (auto taken = locks.takeNamespace(*backend, config.Namespace, *wait); !taken) {
      return taken;
    }
    commits.emplace(*store, config.Namespace);
  }

  // -prune: the inventory, read before anything is done, so that a damaged
  // one stops the run before it changes anything.
  std::optional<Inventory> pruning;
  if (options.prune) {
    // -prune needs -redis, so the store was opened above.
    auto loaded = Inventory::load(*store, config.Namespace);
    if (!loaded) return std::unexpected(loaded.error());
    pruning = std::move(*loaded);
  }

  // 6-7. The namespace.
  logLine({"Namespace:", config.Namespace});
  if (Result<void> going = locks.checkpoint(); !going) return going;
  bool namespacePresent = false;
  if (options.dryRun) {
    // A probe that could not start kubectl at all says nothing about the
    // cluster; a plan made from it would call every manifest a change and
    // end with status 0, where a real run fails.
    auto probed = probeNamespace(config.Namespace);
    if (!probed) return std::unexpected(probed.error());
    namespacePresent = *probed;
  } else {
    namespacePresent = namespaceExists(config.Namespace);
  }
  if (!namespacePresent && options.dryRun) {
    logLine("Would create namespace " + config.Namespace);
  } else if (!namespacePresent) {
    if (Result<void> going = locks.checkpoint(); !going) return going;
    auto created = kubeCreateNamespace(config.Namespace);
    if (Result<void> going = locks.checkpoint(); !going) return going;
    if (!created) return created;
  }
  // -plan: the document the plan fills as it goes.
  std::optional<PlanDocument> document;
  if (!options.planFile.empty()) {
    document.emplace();
    document->namespaceName = config.Namespace;
    document->createNamespace = !namespacePresent;
  }
  // What happens to each manifest: a dry run's plan compares it with the
  // cluster, a real run applies it.
  const KubeTarget target{config.Namespace, config.BaseDir};
  std::unique_ptr<ManifestStep> step;
  Plan* plan = nullptr;
  if (options.dryRun) {
    auto planned =
        std::make_unique<Plan>(target, namespacePresent, document ? &*document : nullptr);
    plan = planned.get();
    step = std::move(planned);
  } else {
    step = std::make_unique<KubectlApply>(target);
  }
  // -prune: what each source applies is recorded as it is done.
  if (pruning) step = std::make_unique<InventoryStep>(std::move(step), *pruning);
  // -wait: the objects of every file applied are noted for the wait.
  RolloutStep* rollout = nullptr;
  if (options.wait && !options.dryRun) {
    auto wrapped = std::make_unique<RolloutStep>(std::move(step));
    rollout = wrapped.get();
    step = std::move(wrapped);
  }

  // 8. The variable map shared by every manifest of the run.
  tmpl::Variables variables = envToMap();
  variables.insert_or_assign("NAMESPACE", config.Namespace);

  // 9. The artifact record keeps the folder as configured, trailing "/" and all.
  Config artifact;
  artifact.KubeFolder = config.KubeFolder;

  // 10. The working copy, when the tool runs in one.
  struct stat gitEntry{};
  if (::lstat(".git", &gitEntry) == 0) {
    auto entry = workingCopyEntry();
    if (!entry) return std::unexpected(entry.error());
    artifact.Repositories.push_back(std::move(*entry));
  }

  // 11. The local manifest folder. After the defaults the folder is never
  // empty or "<no value>", so this always runs.
  if (!config.KubeFolder.empty() && config.KubeFolder != "<no value>") {
    if (config.KubeFolder.back() == '/') config.KubeFolder.pop_back();
    if (Result<void> done = deployLocalFolder(config, variables, *step, locks); !done) return done;
  }
  // With -prune this records the local folder's objects in Redis, so it
  // waits, as every write to the store does, for the checkpoint.
  if (pruning) {
    if (Result<void> going = locks.checkpoint(); !going) return going;
    if (Result<void> recorded = step->sourceDone(std::string(kLocalSource), true); !recorded) {
      return recorded;
    }
  }

  // 12. The configured repositories.
  Result<void> deployed = deployRepositories(
      config, commits ? &*commits : nullptr, variables, artifact, [&locks] { return locks.checkpoint(); }, *step);
  if (!deployed) return deployed;

  // 12b. -wait: until what was applied is ready, still holding the lock.
  if (rollout != nullptr) {
    RolloutRequest request{config.Namespace, rollout->objects(), *rolloutSettings,
                           [&locks] { return locks.checkpoint(); }, {}};
    if (Result<void> ready = waitForRollout(request); !ready) return ready;
  }

  // -prune, once everything before it succeeded, and before the artifact: an
  // artifact is only written for a run that did all it was asked to do.
  if (pruning) {
    if (Result<void> going = locks.checkpoint(); !going) return going;
    auto pruned = pruneObjects(*pruning,
                               PruneSettings{config.Namespace, *pruneLimit, options.dryRun},
                               [&locks] { return locks.checkpoint(); });
    if (!pruned) return std::unexpected(pruned.error());
    if (plan != nullptr) plan->pruned(*pruned);
  }

  // 13. The artifact. The caller asked for it, so failing to write it is a
  // failed run, not a success without it.
  if (Result<void> going = locks.checkpoint(); !going) return going;
  if (!options.artifact.empty() && options.dryRun) {
    logLine("Not writing the artifact " + options.artifact + ": dry run");
  } else if (!options.artifact.empty()) {
    if (Result<void> written = writeArtifact(options.artifact, artifact); !written) return written;
  }
  if (document) {
    if (Result<void> written = writePlanDocument(options.planFile, *document); !written) {
      return written;
    }
  }

  // Dry run: the plan's summary ends the log.
  step->finish();
  locks.release();
  return {};
}

}  // namespace

Result<void> runClearState(const Options& options) {
  // Without both, the request cannot be carried out; running a deployment
  // instead would do something nobody asked for.
  if (options.redisAddr.empty()) {
    return fail("-clear-state needs -redis: the Redis server whose state to clear");
  }
  if (options.namespaceName.empty()) {
    return fail("-clear-state needs -namespace: the namespace whose state to clear");
  }
  if (!validNamespace(options.namespaceName)) {
    return fail(invalidNamespaceMessage(options.namespaceName));
  }
  return reportedAsStop(clearState(options));
}

Result<void> runDeployment(const Options& options) {
  if (options.prune && options.redisAddr.empty()) {
    return fail("-prune needs -redis: the list of applied objects is kept there");
  }
  if (!options.planFile.empty() && !options.dryRun) return fail("-plan needs -dry-run");
  return reportedAsStop(deploy(options));
}

}  // namespace quorvane
