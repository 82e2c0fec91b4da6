#include "run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "env.h"
#include "kubernetes.h"
#include "support/log.h"
#include "support/readfile.h"
#include "support/syserror.h"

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
  if (::stat(directory.c_str(), &info) != 0) return std::nullopt;
  bool ownedByOther = info.st_uid != ::geteuid() && info.st_uid != 0;
  bool writableByOthers = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
  if (!ownedByOther && !writableByOthers) return std::nullopt;
  return "Unsafe work directory \"" + directory +
         "\": it must belong to this user or root and must not be writable by others";
}

// Applies every entry of the local manifest folder, stopping the run at the
// first failure with the file's content in the log.
void deployLocalFolder(const Config& config, tmpl::Variables& variables) {
  const KubeTarget target{config.Namespace, config.BaseDir};
  auto names = listDirectory(config.KubeFolder);
  if (!names) logFatal(names.error().message);
  for (const std::string& name : *names) {
    logLine("./" + config.KubeFolder + "/" + name);
    std::string path = config.KubeFolder + "/" + name;
    auto applied = kubeApply(target, path, "", variables);
    if (!applied) {
      auto content = readFile(path);
      logLine("Failed to apply file:");
      logLine(content ? *content : std::string());
      logFatal("Failed to apply kubernetes config: " + applied.error().message);
    }
  }
}

}  // namespace

void runDeployment(const Options& options) {
  // 1-2. The configuration.
  if (options.configFile.empty()) logFatal("Missing required field: config");
  auto loaded = parseConfig(options.configFile);
  if (!loaded) logFatal(loaded.error().message);
  Config config = std::move(*loaded);

  // 3. Defaults, then the namespace option. The namespace goes onto kubectl
  // command lines, so nothing but a well-formed name may get that far.
  applyConfigDefaults(config, options.namespaceName);
  if (!validNamespace(config.Namespace)) logFatal(invalidNamespaceMessage(config.Namespace));

  // 4. The work directory, one level only; a failure shows up when the first
  // file is written into it.
  ::mkdir(config.BaseDir.c_str(), 0700);
  if (auto unsafe = unsafeWorkDirectory(config.BaseDir)) logFatal(*unsafe);

  // 5. State store: opened here when -redis is given (not built yet).

  // 6-7. The namespace.
  logLine({"Namespace:", config.Namespace});
  if (!namespaceExists(config.Namespace)) {
    auto created = kubeCreateNamespace(config.Namespace);
    if (!created) logFatal(created.error().message);
  }

  // 8. The variable map shared by every manifest of the run.
  tmpl::Variables variables = envToMap();
  variables.insert_or_assign("NAMESPACE", config.Namespace);

  // 9-10. Artifact record and working copy: started here (not built yet).

  // 11. The local manifest folder. After the defaults the folder is never
  // empty or "<no value>", so this always runs.
  if (!config.KubeFolder.empty() && config.KubeFolder != "<no value>") {
    if (config.KubeFolder.back() == '/') config.KubeFolder.pop_back();
    deployLocalFolder(config, variables);
  }

  // 12-13. Repository pass and artifact file: run here (not built yet).
}

}  // namespace quorvane
