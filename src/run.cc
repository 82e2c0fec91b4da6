#include "run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "artifact.h"
#include "config.h"
#include "env.h"
#include "git.h"
#include "kubernetes.h"
#include "locks.h"
#include "plan.h"
#include "repositories.h"
#include "state.h"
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

// The locks the run holds, released at its end and by a fatal stop.
struct HeldLocks {
  std::unique_ptr<WorkDirectoryLock> workDirectory;
  std::unique_ptr<NamespaceLock> namespaceLock;
  std::string namespaceName;
};

HeldLocks& heldLocks() {
  static HeldLocks locks;
  return locks;
}

// The namespace lock first: the next run may then start while this process
// closes the work directory's descriptor on its way out.
void releaseLocks(bool waitForRenewal) {
  HeldLocks& held = heldLocks();
  if (held.namespaceLock) held.namespaceLock->release(waitForRenewal);
  held.workDirectory.reset();
}

// A fatal stop releases the locks before its line is written (the next run
// can start at once; nothing is rolled back), and a failure that follows a
// stop request is reported as the stop: a kubectl ended by the forwarded
// signal, or a wait cut short, did not fail on its own.
void releaseLocksOnFatalStop() {
  setFatalCleanup([](std::string& message) {
    releaseLocks(false);
    if (int number = stopSignal(); number != 0) message = "Stopped by signal: " + signalName(number);
  });
}

// Called before and after every step that changes the cluster or the state
// store: the run goes on only while nobody asked it to stop and it still
// holds its namespace lock, so it never applies without holding it.
void checkpoint() {
  if (int number = stopSignal(); number != 0) logFatal("Stopped by signal: " + signalName(number));
  const HeldLocks& held = heldLocks();
  if (held.namespaceLock) {
    if (auto why = held.namespaceLock->lost()) {
      logFatal("Lost the deployment lock of " + held.namespaceName + ": " + *why);
    }
  }
}

// The lock of the work directory, when it can be opened: a run sharing it
// waits; one that cannot open it writes nothing there and fails on the first
// write, as before.
void holdWorkDirectoryLock(const std::string& directory, const LockWait& wait) {
  auto taken = WorkDirectoryLock::take(directory, wait);
  if (!taken) logFatal(taken.error().message);
  heldLocks().workDirectory = std::move(*taken);
}

// The one place where a run takes the deployment lock of its namespace.
void holdNamespaceLock(const RedisAddress& address, const std::string& namespaceName,
                       const LockWait& wait) {
  auto taken = NamespaceLock::take(address, namespaceName, wait);
  if (!taken) logFatal(taken.error().message);
  heldLocks().namespaceName = namespaceName;
  heldLocks().namespaceLock = std::move(*taken);
}

// Applies every entry of the local manifest folder (with a plan, compares it
// with the cluster instead), stopping the run at the first failure with the
// file's content in the log.
void deployLocalFolder(const Config& config, tmpl::Variables& variables, Plan* plan) {
  const KubeTarget target{config.Namespace, config.BaseDir};
  auto names = listDirectory(config.KubeFolder);
  if (!names) logFatal(names.error().message);
  for (const std::string& name : *names) {
    logLine("./" + config.KubeFolder + "/" + name);
    std::string path = config.KubeFolder + "/" + name;
    checkpoint();
    auto applied = plan != nullptr ? plan->manifest(target, path, "", variables)
                                   : kubeApply(target, path, "", variables);
    checkpoint();
    if (!applied) {
      logFailedFile(path);
      logFatal("Failed to apply kubernetes config: " + applied.error().message);
    }
  }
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

}  // namespace

void runClearState(const Options& options) {
  // Without both, the request cannot be carried out; running a deployment
  // instead would do something nobody asked for.
  if (options.redisAddr.empty()) logFatal("-clear-state needs -redis: the Redis server whose state to clear");
  if (options.namespaceName.empty()) {
    logFatal("-clear-state needs -namespace: the namespace whose state to clear");
  }
  if (!validNamespace(options.namespaceName)) logFatal(invalidNamespaceMessage(options.namespaceName));
  releaseLocksOnFatalStop();
  // There is no configuration file here, so the wait is the default one.
  auto wait = parseLockWait("");
  if (!wait) logFatal(wait.error().message);
  auto address = redisAddressFromOption(options.redisAddr);
  if (!address) logFatal(address.error().message);
  auto state = NewRedisState(*address);
  if (!state) logFatal(state.error().message);
  if (options.dryRun) {
    // Dry run: the view's Clear lists the keys and removes nothing, so no
    // lock is needed.
    *state = NewDryRunState(std::move(*state));
  } else {
    holdNamespaceLock(*address, options.namespaceName, *wait);
  }
  checkpoint();
  auto cleared = (*state)->Clear(options.namespaceName);
  if (!cleared) logFatal(cleared.error().message);
  releaseLocks(true);
}

void runDeployment(const Options& options) {
  releaseLocksOnFatalStop();

  // 1-2. The configuration.
  if (options.configFile.empty()) logFatal("Missing required field: config");
  auto loaded = parseConfig(options.configFile);
  if (!loaded) logFatal(loaded.error().message);
  Config config = std::move(*loaded);

  // 3. Defaults, then the namespace option. The namespace goes onto kubectl
  // command lines, so nothing but a well-formed name may get that far.
  applyConfigDefaults(config, options.namespaceName);
  if (!validNamespace(config.Namespace)) logFatal(invalidNamespaceMessage(config.Namespace));
  auto wait = parseLockWait(config.LockWait);
  if (!wait) logFatal(wait.error().message);

  // 4. The work directory, one level only; a failure shows up when the first
  // file is written into it. Runs sharing it never overlap.
  ::mkdir(config.BaseDir.c_str(), 0700);
  if (auto unsafe = unsafeWorkDirectory(config.BaseDir)) logFatal(*unsafe);
  holdWorkDirectoryLock(config.BaseDir, *wait);

  // 5. The state store, when -redis names one, and the namespace's
  // deployment lock, held from here to the end of the run.
  std::unique_ptr<State> state;
  if (!options.redisAddr.empty()) {
    auto address = redisAddressFromOption(options.redisAddr);
    if (!address) logFatal("Failed to connect to redis: " + address.error().message);
    auto opened = NewRedisState(*address);
    if (!opened) logFatal("Failed to connect to redis: " + opened.error().message);
    state = std::move(*opened);
    if (options.dryRun) {
      // Dry run: the store is only read, and no lock is taken; what the run
      // would record stays in memory.
      state = NewDryRunState(std::move(state));
    } else {
      holdNamespaceLock(*address, config.Namespace, *wait);
    }
  }

  // 6-7. The namespace.
  logLine({"Namespace:", config.Namespace});
  checkpoint();
  bool namespacePresent = false;
  if (options.dryRun) {
    // A probe that could not start kubectl at all says nothing about the
    // cluster; a plan made from it would call every manifest a change and
    // end with status 0, where a real run fails.
    auto probed = probeNamespace(config.Namespace);
    if (!probed) logFatal(probed.error().message);
    namespacePresent = *probed;
  } else {
    namespacePresent = namespaceExists(config.Namespace);
  }
  if (!namespacePresent && options.dryRun) {
    logLine("Would create namespace " + config.Namespace);
  } else if (!namespacePresent) {
    checkpoint();
    auto created = kubeCreateNamespace(config.Namespace);
    checkpoint();
    if (!created) logFatal(created.error().message);
  }
  // Dry run: the plan takes the place of every apply.
  std::optional<Plan> plan;
  if (options.dryRun) plan.emplace(namespacePresent);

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
    if (!entry) logFatal(entry.error().message);
    artifact.Repositories.push_back(std::move(*entry));
  }

  // 11. The local manifest folder. After the defaults the folder is never
  // empty or "<no value>", so this always runs.
  if (!config.KubeFolder.empty() && config.KubeFolder != "<no value>") {
    if (config.KubeFolder.back() == '/') config.KubeFolder.pop_back();
    deployLocalFolder(config, variables, plan ? &*plan : nullptr);
  }

  // 12. The configured repositories.
  deployRepositories(config, state.get(), variables, artifact, checkpoint,
                     plan ? &*plan : nullptr);

  // 13. The artifact. The caller asked for it, so failing to write it is a
  // failed run, not a success without it.
  checkpoint();
  if (!options.artifact.empty() && options.dryRun) {
    logLine("Not writing the artifact " + options.artifact + ": dry run");
  } else if (!options.artifact.empty()) {
    auto written = writeArtifact(options.artifact, artifact);
    if (!written) logFatal(written.error().message);
  }

  // Dry run: the plan's summary ends the log.
  if (plan) plan->logSummary();
  releaseLocks(true);
}

}  // namespace quorvane
