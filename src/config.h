// The configuration record, read from a YAML file that is first rendered as a
// template with the process environment. The same record, filled differently,
// is the deployment artifact.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace quorvane {

struct Repository {
  std::string Name;    // "name": matched against the update variable
  std::string URI;     // "uri": the clone URL
  std::string Commit;  // "commit": a full commit hash or a name beginning "refs/"
};

// Field order is also the key order when the record is written.
struct Config {
  std::string Namespace;                  // "namespace"
  std::vector<Repository> Repositories;   // "repositories"
  std::string DefaultBranch;              // "defaultBranch"
  std::string KubeFolder;                 // "kubernetesFolder"
  std::string BaseDir;                    // "baseDir"
  std::string UpdateRepoVar;              // "updateRepoVar"
  std::string UpdateRefVar;               // "updateRefVar"
};

// Reads the file at `path`, renders it as the template "config" with a
// variable map built afresh from the environment and no functions, and reads
// the result as YAML. Errors: the read error, the template engine's parse or
// execution error, or the YAML reader's error ("yaml: ..."), each unchanged.
[[nodiscard]] Result<Config> parseConfig(const std::string& path);

}  // namespace quorvane
