// The run's configuration as typed values: one reading of the configuration
// file, before anything is done, turns every duration, limit and switch into
// the value the steps use. Nothing after it reads configuration text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "kube/inventory.h"
#include "kube/rollout.h"
#include "store/locks.h"
#include "support/duration.h"
#include "support/error.h"

namespace quorvane {

struct Settings {
  std::string namespaceName;  // a valid Kubernetes name
  std::vector<Repository> repositories;
  std::string defaultBranch;
  std::string kubeFolder;  // "kubernetesFolder" as configured, trailing "/" and all
  std::string baseDir;     // the work directory
  std::string updateRepoVar;
  std::string updateRefVar;
  std::optional<std::string> cacheDir;  // "cacheDir": the Git object cache; nothing when "off"
  LockWait lockWait;                    // "lockWait"
  PruneLimit pruneLimit;                // "pruneMax"
  WaitSettings wait;                    // "waitTimeout", "waitFailAfter"
  bool orderByKinds = false;            // "applyOrder": "kinds" (true) or "files"
  ConfiguredDuration crdTimeout;        // "crdTimeout": how long a definition may take to be established
  int localWave = 0;                    // "localWave": the local folder's wave
  std::vector<int> repositoryWaves;     // each repository's "wave" (0 when not given), in order
  // "createNamespace": whether the run makes sure the namespace exists
  // (probes it, and creates a missing one); when false it is taken to exist.
  bool createNamespace = true;
  // "showKubectlErrors": whether a failed kubectl call's standard error is
  // logged after its "returned with non-zero code" line.
  bool showKubectlErrors = false;

  // The local manifest folder as the run lists it: kubeFolder without one
  // trailing "/".
  std::string localFolder() const;
};

// The configuration's keys that are read into typed values (Config::values),
// in the order they are read: the order of their errors.
std::span<const std::string_view> typedSettingKeys();

// Reads `config` (applyConfigDefaults with `namespaceOption` first) into
// settings. Errors, in this order: invalidNamespaceMessage; then each typed
// key's: parseLockWait's, parsePruneMax's, parseWaitSettings' (waitTimeout's,
// then waitFailAfter's); `Invalid applyOrder "TEXT": use "files" or
// "kinds"`; parseConfiguredDuration's for crdTimeout (default "2m");
// `Invalid localWave "TEXT": RULE`; then createNamespace's and
// showKubectlErrors' (for a switch: `Invalid KEY "TEXT": write it as true or
// false`; the YAML 1.1 forms of a boolean are taken, "true", "yes", "on",
// "false", "no", "off" and their capitalised forms; empty text or "<no
// value>" is the default); then, for the first repository whose wave is not
// one, `Invalid wave "TEXT" of repository URI: RULE` (URI with its password
// masked). RULE is kWaveRule; an empty wave or "<no value>" is 0, as is an
// empty applyOrder "files".
[[nodiscard]] Result<Settings> readSettings(Config config, std::string_view namespaceOption);

// parseConfig(path, typedSettingKeys()), then readSettings. Errors:
// parseConfig's, then readSettings'.
[[nodiscard]] Result<Settings> readSettingsFile(const std::string& path,
                                                std::string_view namespaceOption);

}  // namespace quorvane
