/*
 * Builds manifests, statuses and server rules, and provides the fixture that runs the binary with
 * a real kubectl against the API server of world(). Each fixture object has its own temporary
 * folder but shares the server and Redis with other tests, so its constructor clears both. A test
 * then writes manifests, scripts the server, calls run and checks the outcome or the server's
 * record.
 */
#include "world/real_cluster.h"

#include <algorithm>
#include <filesystem>
#include <regex>

#include "world/world.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

std::string configMapManifest(const std::string& name, const std::string& value) {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\ndata:\n  value: \"" + value +
         "\"\n";
}

std::string deploymentManifest(const std::string& name, const std::string& image) {
  // One name serves as selector and pod label, which apps/v1 requires to agree.
  return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: " + name +
         "\nspec:\n  replicas: 2\n  selector:\n    matchLabels:\n      app: " + name +
         "\n  template:\n    metadata:\n      labels:\n        app: " + name +
         "\n    spec:\n      containers:\n      - name: " + name + "\n        image: " + image +
         "\n        ports:\n        - containerPort: 8080\n";
}

std::string deploymentStatus(int updated, int available) {
  // The fixed 2 replicas match deploymentManifest, so (2, 1) describes a rollout still waiting for
  // one available replica. Without observedGeneration here, scriptStatus gets the object's own
  // generation filled in.
  return R"({"replicas":2,"updatedReplicas":)" + std::to_string(updated) + R"(,"availableReplicas":)" +
         std::to_string(available) + R"(,"readyReplicas":)" + std::to_string(available) + "}";
}

KubeApiServer::Rule rule(const std::string& method, const std::string& pathGlob, int status) {
  KubeApiServer::Rule rule;
  rule.method = method;
  rule.pathGlob = pathGlob;
  rule.status = status;
  return rule;
}

std::vector<std::string> from(const Outcome& outcome, const std::string& first) {
  std::vector<std::string> messages = outcome.logMessages();
  auto at = std::find_if(messages.begin(), messages.end(),
                         [&](const std::string& message) { return message.starts_with(first); });
  // The matching message is included; when none matches, both iterators are the end and the result
  // is empty.
  return {at, messages.end()};
}

RealKubectlTest::RealKubectlTest()
    : server_(world().kubeApi()), kubectl_(realKubectlVersion(), server_, temp_.path() / "kubectl") {
  server_.reset();
  world().clearRedis();
  fs::create_directories(temp_.path() / "wd" / "k8s");
  fs::create_directories(baseDir());
  writeConfig();
}

std::string RealKubectlTest::baseDir() const { return (temp_.path() / "base").string() + "/"; }

void RealKubectlTest::writeConfig(const std::string& more) const {
  temp_.write("wd/config.yaml", "baseDir: " + baseDir() + "\n" + more);
}

void RealKubectlTest::writeManifest(const std::string& name, const std::string& text) const {
  temp_.write("wd/k8s/" + name, text);
}

void RealKubectlTest::removeManifest(const std::string& name) const {
  fs::remove(temp_.path() / "wd" / "k8s" / name);
}

Outcome RealKubectlTest::run(std::vector<std::string> more) const {
  std::vector<std::string> arguments = {"-config", "config.yaml"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return runQuorvane(runInvocation(kubectl_, std::move(arguments), temp_.path() / "wd"));
}

Outcome RealKubectlTest::runWithRedis(std::vector<std::string> more) const {
  // The option goes in front of the caller's arguments, giving "-config config.yaml -redis ADDRESS
  // MORE...".
  more.insert(more.begin(), {"-redis", world().redis().address()});
  return run(std::move(more));
}

void RealKubectlTest::goneAfterTheApply(const std::string& path) const {
  KubeApiServer::Rule gone = rule("GET", path, 404);
  // The first GET, which kubectl apply makes before it writes, passes; each later one gets 404.
  // The rule only changes answers and deletes no object.
  gone.after = 1;
  server_.addRule(gone);
}

void RealKubectlTest::deprecateCronJobV1beta1() const {
  server_.deprecate("batch/v1beta1",
                    "batch/v1beta1 CronJob is deprecated in v1.21+, unavailable in v1.25+; use batch/v1 CronJob");
}

void RealKubectlTest::createNamespace() const {
  // A reset server has no "dev" namespace, so tests that need it to exist beforehand call this.
  server_.seed({R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"dev"}})"});
}

std::vector<std::string> RealKubectlTest::resourceRequests() const {
  std::vector<std::string> lines;
  for (const auto& request : server_.requests()) {
    // Leaves out kubectl's discovery of API groups and types. The expression must match the whole
    // path, so "/apis/apps/v1" is dropped while "/apis/apps/v1/namespaces/dev/deployments" is
    // kept.
    if (request.path.starts_with("/openapi") || request.path == "/api" || request.path == "/apis" ||
        std::regex_match(request.path, std::regex("/api/v1|/apis/[^/]+/[^/]+"))) {
      continue;
    }
    lines.push_back(request.line());
  }
  return lines;
}

bool RealKubectlTest::stored(const std::string& object) const {
  auto objects = server_.storedObjects();
  // Compares the whole text, so a namespaced object needs its namespace, as in "dev/ConfigMap/a".
  return std::find(objects.begin(), objects.end(), object) != objects.end();
}

}  // namespace quorvane::testing
