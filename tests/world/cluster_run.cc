/*
 * Prepares a private directory tree for one pipeline and builds the command lines that run the
 * tool in it. The constructor lays out the working directory and the work directory and writes
 * config.yaml; deployments then go through invocation(), which adds this run's kubectl and working
 * directory. The two free functions turn the server's request log into lines that a test can
 * compare.
 */
#include "world/cluster_run.h"

#include <regex>

#include "world/world.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

// temp_ is declared first in the class and so is built first; the members below take their paths
// from it.
ClusterRun::ClusterRun(const std::string& namespaceName)
    : namespace_(namespaceName),
      wd_(temp_.path() / "wd"),
      baseDir_((temp_.path() / "base").string() + "/"),
      kubectl_(realKubectlVersion(), world().kubeApi(), temp_.path() / "kubectl") {
  fs::create_directories(wd_ / "k8s");
  fs::create_directories(baseDir_);
  writeConfig();
}

void ClusterRun::writeConfig(const std::string& more) const {
  temp_.write("wd/config.yaml", "namespace: " + namespace_ + "\nbaseDir: " + baseDir_ + "\n" + more);
}

// config.yaml is written anew, so lines added by an earlier writeConfig are lost unless `more`
// repeats them.
void ClusterRun::useWorkDirectory(const std::string& baseDir, const std::string& more) {
  baseDir_ = baseDir;
  writeConfig(more);
}

void ClusterRun::writeManifest(const std::string& name, const std::string& text) const {
  temp_.write("wd/k8s/" + name, text);
}

void ClusterRun::removeManifest(const std::string& name) const { fs::remove(wd_ / "k8s" / name); }

Invocation ClusterRun::invocation(std::vector<std::string> arguments,
                                  const std::map<std::string, std::optional<std::string>>& environment) const {
  return runInvocation(kubectl_, std::move(arguments), wd_, environment);
}

Invocation ClusterRun::deployment(const std::vector<std::string>& more,
                                  const std::map<std::string, std::optional<std::string>>& environment) const {
  std::vector<std::string> arguments = {"-config", "config.yaml", "-state", "kubernetes"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return invocation(std::move(arguments), environment);
}

std::vector<std::string> resourceRequests(const KubeApiServer& server) {
  // regex_match has to cover the whole path: /apis/apps/v1 counts as discovery and is dropped,
  // while /apis/apps/v1/namespaces/dev/deployments is kept.
  static const std::regex discovery("/api/v1|/apis/[^/]+/[^/]+");
  std::vector<std::string> lines;
  for (const auto& request : server.requests()) {
    if (request.path.starts_with("/openapi") || request.path == "/api" || request.path == "/apis" ||
        request.path.ends_with("/customresourcedefinitions") || std::regex_match(request.path, discovery)) {
      continue;
    }
    lines.push_back(request.method + " " + request.path);
  }
  return lines;
}

std::vector<std::string> resourceWrites(const KubeApiServer& server) {
  std::vector<std::string> lines = resourceRequests(server);
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("GET "); });
  return lines;
}

}  // namespace quorvane::testing
