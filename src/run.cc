#include "run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "apply_arrangement.h"
#include "artifact.h"
#include "env.h"
#include "git/working_copy.h"
#include "inventory_step.h"
#include "kinds_order.h"
#include "kube/inventory.h"
#include "kube/kubectl.h"
#include "kube/rollout.h"
#include "manifest_pass.h"
#include "manifest_step.h"
#include "repositories.h"
#include "run_locks.h"
#include "run_mode.h"
#include "run_stores.h"
#include "settings.h"
#include "store/inventory_store.h"
#include "store/cluster_names.h"
#include "store/state.h"
#include "support/log.h"
#include "support/ownership.h"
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

// The working copy the tool was started in, as the artifact's first entry:
// the directory's last path element, the URL of its remote "origin" and the
// commit its HEAD resolves to.
Result<ArtifactRecord::Repository> workingCopyEntry() {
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
  return ArtifactRecord::Repository{name, redactUrl(*remote), *head};
}

// A deployment run, as the sequence of its steps (run()). The mode is the
// one place where a real run and a dry run differ.
class Deployment {
 public:
  Deployment(const Options& options, Settings settings, std::unique_ptr<RunMode> mode)
      : options_(options), settings_(std::move(settings)), mode_(std::move(mode)) {}

  Result<void> run() {
    setShowKubectlErrors(settings_.showKubectlErrors);
    using Step = Result<void> (Deployment::*)();
    // A lock kept in the namespace deployed to cannot be taken before the
    // namespace exists.
    const bool namespaceFirst = lockInTargetNamespace(options_);
    for (Step step : {&Deployment::takeWorkDirectory,
                      namespaceFirst ? &Deployment::ensureNamespace : &Deployment::openStores,
                      namespaceFirst ? &Deployment::openStores : &Deployment::ensureNamespace,
                      &Deployment::buildSteps, &Deployment::recordWorkingCopy,
                      &Deployment::deployLocalFolder, &Deployment::deployRepositories,
                      &Deployment::applyArranged, &Deployment::waitForRollout, &Deployment::prune,
                      &Deployment::writeArtifact, &Deployment::finish}) {
      if (Result<void> done = (this->*step)(); !done) return done;
    }
    return {};
  }

 private:
  Checkpoint checkpoint() const {
    return [this] { return locks_.checkpoint(); };
  }

  // The work directory, one level only; a failure shows up when the first
  // file is written into it. Runs sharing it never overlap.
  Result<void> takeWorkDirectory() {
    ::mkdir(settings_.baseDir.c_str(), 0700);
    if (auto unsafe = unsafeWorkDirectory(settings_.baseDir)) return fail(*unsafe);
    return locks_.takeWorkDirectory(settings_.baseDir, settings_.lockWait);
  }

  // The state store, when -redis or -state names one, and the namespace's
  // deployment lock, held from here to the end of the run; with -prune, the
  // inventory, read before anything is done, so that a damaged one stops the
  // run before it changes anything.
  Result<void> openStores() {
    if (options_.redisAddr.empty() && options_.state.empty()) return {};
    auto opened = quorvane::openStores(options_, settings_.namespaceName, settings_.lockWait, *mode_,
                                       locks_, "Failed to connect to redis: ");
    if (!opened) return std::unexpected(opened.error());
    stores_ = std::move(*opened);
    if (!options_.prune) return {};
    auto loaded = Inventory::load(*stores_.store, settings_.namespaceName);
    if (!loaded) return std::unexpected(loaded.error());
    inventory_ = std::move(*loaded);
    return {};
  }

  Result<void> ensureNamespace() {
    logLine({"Namespace:", settings_.namespaceName});
    if (Result<void> going = locks_.checkpoint(); !going) return going;
    auto present = mode_->ensureNamespace(settings_.namespaceName, settings_.createNamespace, checkpoint(),
                                          lockInTargetNamespace(options_));
    if (!present) return std::unexpected(present.error());
    namespaceExisted_ = *present;
    return {};
  }

  // What happens to each manifest (the mode's step), what -prune records
  // and what -wait notes; the variable map every manifest of the run is
  // rendered with; and the order in which rendered files are applied.
  Result<void> buildSteps() {
    steps_ = mode_->manifestStep(KubeTarget{settings_.namespaceName, settings_.baseDir},
                                 namespaceExisted_);
    if (inventory_) steps_ = std::make_unique<InventoryStep>(std::move(steps_), *inventory_);
    steps_ = mode_->notingRollout(std::move(steps_), rolloutObjects_);
    variables_ = envToMap();
    variables_.insert_or_assign("NAMESPACE", settings_.namespaceName);
    pass_.emplace(*steps_, variables_, settings_.baseDir, checkpoint());
    if (!settings_.orderByKinds) {
      arrangement_ = fileOrder(*pass_);
      return {};
    }
    arrangement_ = kindsOrder(
        *pass_, KindsHooks{settings_.baseDir,
                           [this](const std::vector<AppliedDefinition>& definitions) {
                             return mode_->definitionsApplied(definitions, settings_.crdTimeout, checkpoint());
                           },
                           [this] { return waitForRollout(); }});
    return {};
  }

  // The artifact keeps the folder as configured, trailing "/" and all, and
  // first the working copy the tool runs in, when it runs in one.
  Result<void> recordWorkingCopy() {
    artifact_.kubeFolder = settings_.kubeFolder;
    struct stat gitEntry{};
    if (::lstat(".git", &gitEntry) != 0) return {};
    auto entry = workingCopyEntry();
    if (!entry) return std::unexpected(entry.error());
    artifact_.repositories.push_back(std::move(*entry));
    return {};
  }

  // Every entry of the local manifest folder, rendered and handed to the
  // arrangement, ending at the first failure with the file's content in the
  // log; then the folder is a source done once its last file is applied
  // (with -prune its objects are recorded, a write to the store).
  Result<void> deployLocalFolder() {
    const std::string folder = settings_.localFolder();
    auto names = listDirectory(folder);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      const std::string path = folder + "/" + name;
      const std::string shown = "./" + path;
      auto rendered = pass_->render(ManifestSource{path, shown, "", ""}, shown);
      Result<void> added =
          rendered ? arrangement_->add(std::move(*rendered)) : std::unexpected(rendered.error());
      if (!added) {
        if (pass_->halted()) return added;
        return fail("Failed to apply kubernetes config: " + added.error().message);
      }
    }
    return arrangement_->endSource(SourceEnd{std::string(kLocalSource), settings_.localWave, [this] {
      if (Result<void> going = locks_.checkpoint(); !going) return going;
      return steps_->sourceDone(std::string(kLocalSource), true);
    }});
  }

  Result<void> deployRepositories() {
    return quorvane::deployRepositories(settings_, stores_.commits ? &*stores_.commits : nullptr,
                                        *pass_, *arrangement_, artifact_);
  }

  // What the arrangement kept back until every source was rendered.
  Result<void> applyArranged() { return arrangement_->finish(); }

  // -wait: until what was applied and not waited for yet is ready, still
  // holding the lock (nothing was noted without -wait, and a dry run notes
  // nothing): with applyOrder "kinds" after each wave but the last, and at
  // this step for the rest. The commits recorded by then stay recorded.
  Result<void> waitForRollout() {
    std::vector<RolloutObject> objects = std::move(rolloutObjects_);
    rolloutObjects_.clear();
    return quorvane::waitForRollout(
        RolloutRequest{settings_.namespaceName, std::move(objects), settings_.wait, checkpoint(), {}});
  }

  // -prune, once everything before it succeeded, and before the artifact:
  // an artifact is only written for a run that did all it was asked to do.
  Result<void> prune() {
    if (!inventory_) return {};
    if (Result<void> going = locks_.checkpoint(); !going) return going;
    return mode_->prune(*inventory_, settings_.namespaceName, settings_.pruneLimit,
                        settings_.orderByKinds, checkpoint());
  }

  // The caller asked for the artifact, so failing to write it is a failed
  // run, not a success without it.
  Result<void> writeArtifact() {
    if (Result<void> going = locks_.checkpoint(); !going) return going;
    if (options_.artifact.empty()) return {};
    return mode_->writeArtifact(options_.artifact, artifact_);
  }

  // The plan document, then the plan's summary (a dry run's last line but
  // for what the plan found the run would fail on), and the locks given
  // back.
  Result<void> finish() {
    if (Result<void> finished = mode_->finish(); !finished) return finished;
    steps_->finish();
    locks_.release();
    return mode_->outcome();
  }

  const Options& options_;
  const Settings settings_;
  // Declared before what refers to what they own, so that they outlive it.
  std::unique_ptr<RunMode> mode_;
  RunLocks locks_;
  RunStores stores_;
  std::optional<Inventory> inventory_;
  bool namespaceExisted_ = false;
  std::vector<RolloutObject> rolloutObjects_;
  std::unique_ptr<ManifestStep> steps_;
  tmpl::Variables variables_;
  std::optional<ManifestPass> pass_;
  std::unique_ptr<ApplyArrangement> arrangement_;
  ArtifactRecord artifact_;
};

Result<void> clearState(const Options& options) {
  std::unique_ptr<RunMode> mode = options.dryRun ? planningMode("") : applyingMode(false);
  RunLocks locks;
  // There is no configuration file here, so the wait is the default one.
  auto stores = openNamespaceStores(options, *mode, locks);
  if (!stores) return std::unexpected(stores.error());
  // The state's keys first, then the inventory's.
  if (Result<void> going = locks.checkpoint(); !going) return going;
  if (Result<void> cleared = stores->commits->clear(); !cleared) return cleared;
  if (Result<void> going = locks.checkpoint(); !going) return going;
  if (Result<void> cleared = InventoryRecords(*stores->store, options.namespaceName).clear();
      !cleared) {
    return cleared;
  }
  locks.release();
  return {};
}

Result<void> deploy(const Options& options) {
  if (options.configFile.empty()) return fail("Missing required field: config");
  auto settings = readSettingsFile(options.configFile, options.namespaceName);
  if (!settings) return std::unexpected(settings.error());
  Deployment deployment(options, std::move(*settings),
                        options.dryRun ? planningMode(options.planFile) : applyingMode(options.wait));
  return deployment.run();
}

}  // namespace

std::optional<Error> stateOptionsError(const Options& options) {
  if (options.state.empty()) return std::nullopt;
  if (!options.redisAddr.empty()) return Error{"-state and -redis cannot be used together"};
  auto option = parseStateOption(options.state);
  if (!option) return option.error();
  return std::nullopt;
}

Result<void> runClearState(const Options& options) {
  if (auto wrong = stateOptionsError(options)) return std::unexpected(*wrong);
  // Without both, the request cannot be carried out; running a deployment
  // instead would do something nobody asked for.
  if (options.redisAddr.empty() && options.state.empty()) {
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
  if (auto wrong = stateOptionsError(options)) return std::unexpected(*wrong);
  if (options.prune && options.redisAddr.empty() && options.state.empty()) {
    return fail("-prune needs -redis: the list of applied objects is kept there");
  }
  if (!options.planFile.empty() && !options.dryRun) return fail("-plan needs -dry-run");
  return reportedAsStop(deploy(options));
}

}  // namespace quorvane
