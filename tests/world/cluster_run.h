// One deploying pipeline of the tests of -state: runs of the built binary in
// a working directory of its own (its k8s folder and config.yaml) with a
// work directory of its own, through the real kubectl of the suite
// (realKubectlVersion) against the world's API server.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "world/binary.h"
#include "world/kube_apiserver.h"
#include "world/temp_dir.h"

namespace quorvane::testing {

class ClusterRun {
 public:
  explicit ClusterRun(const std::string& namespaceName = "dev");

  // config.yaml: the namespace, the work directory, then `more`.
  void writeConfig(const std::string& more = "") const;
  // From now on the work directory `baseDir` (another run's), with
  // config.yaml rewritten as writeConfig(more).
  void useWorkDirectory(const std::string& baseDir, const std::string& more = "");
  void writeManifest(const std::string& name, const std::string& text) const;
  void removeManifest(const std::string& name) const;

  // The binary with `arguments` in the working directory, `environment` on
  // top of the world's.
  Invocation invocation(std::vector<std::string> arguments,
                        const std::map<std::string, std::optional<std::string>>& environment = {}) const;
  // A deployment: -config config.yaml -state kubernetes, then `more`.
  Invocation deployment(const std::vector<std::string>& more = {},
                        const std::map<std::string, std::optional<std::string>>& environment = {}) const;
  Outcome run(const std::vector<std::string>& more = {},
              const std::map<std::string, std::optional<std::string>>& environment = {}) const {
    return runQuorvane(deployment(more, environment));
  }
  std::unique_ptr<RunningProgram> start(const std::vector<std::string>& more = {}) const {
    return startQuorvane(deployment(more));
  }

  const std::string& namespaceName() const { return namespace_; }
  const std::string& baseDir() const { return baseDir_; }
  const std::filesystem::path& workingDirectory() const { return wd_; }
  const RealKubectl& kubectl() const { return kubectl_; }

 private:
  TempDir temp_;
  std::string namespace_;
  std::filesystem::path wd_;
  std::string baseDir_;
  RealKubectl kubectl_;
};

// The requests since the server's last reset as "METHOD PATH", without
// discovery, OpenAPI and the reads of definitions that kubectl makes on its
// own, which depend on its version and its cache.
std::vector<std::string> resourceRequests(const KubeApiServer& server);
// The same without the GETs.
std::vector<std::string> resourceWrites(const KubeApiServer& server);

}  // namespace quorvane::testing
