// Whole runs of the built binary through the real kubectl (the version named
// by QUORVANE_KUBECTL_VERSION: CTest runs this suite as e2e.realkube.v1.20
// and e2e.realkube.v1.35) against the test world's API server
// (tests/world/kube-apiserver), which plays the cluster: what kubectl
// prints, its exit statuses and the requests it sends are kubectl's own.
// Repositories are served over HTTP by a real Git server, state is kept in a
// real redis-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>

#include "world/binary.h"
#include "world/kube_apiserver.h"
#include "world/real_cluster.h"
#include "world/servers.h"
#include "world/source_repo.h"
#include "world/temp_dir.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// A pod of the Deployment `app` whose container is waiting for `reason`.
std::string waitingPod(const std::string& name, const std::string& app, const std::string& reason,
                       const std::string& message, int restarts) {
  return R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
         R"(","namespace":"dev","labels":{"app":")" + app + R"("}},"spec":{"containers":[{"name":")" + app +
         R"(","image":"x"}]},"status":{"phase":"Pending","containerStatuses":[{"name":")" + app +
         R"(","ready":false,"restartCount":)" + std::to_string(restarts) +
         R"(,"state":{"waiting":{"reason":")" + reason + R"(","message":")" + message +
         R"("}},"lastState":)" +
         (restarts > 0 ? R"({"terminated":{"exitCode":1,"reason":"Error"}})" : "{}") + "}]}}";
}

std::string warningEvent(const std::string& name, const std::string& pod, const std::string& reason,
                         const std::string& message) {
  return R"({"apiVersion":"v1","kind":"Event","metadata":{"name":")" + name +
         R"(","namespace":"dev"},"involvedObject":{"kind":"Pod","name":")" + pod + R"(","namespace":"dev"},)" +
         R"("type":"Warning","reason":")" + reason + R"(","message":")" + message +
         R"(","count":5,"lastTimestamp":"2026-12-15T11:44:40Z"})";
}

// A CronJob of the deprecated version batch/v1beta1.
const std::string kNightly =
    "apiVersion: batch/v1beta1\nkind: CronJob\nmetadata:\n  name: nightly\nspec:\n"
    "  schedule: \"0 0 * * *\"\n  jobTemplate:\n    spec:\n      template:\n        spec:\n"
    "          restartPolicy: Never\n          containers:\n          - name: report\n"
    "            image: busybox\n";

// The definition of the custom resource Widget (example.com/v1).
const std::string kWidgetDefinition =
    "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
    "  name: widgets.example.com\nspec:\n  group: example.com\n  scope: Namespaced\n  names:\n"
    "    plural: widgets\n    singular: widget\n    kind: Widget\n  versions:\n  - name: v1\n"
    "    served: true\n    storage: true\n    schema:\n      openAPIV3Schema:\n        type: object\n"
    "        x-kubernetes-preserve-unknown-fields: true\n";

// The inventory of the local folder of namespace dev, as Redis holds it.
std::string localInventory() {
  auto value = world().redis().command({"get", "quorvane-objects/dev/local"});
  EXPECT_TRUE(value) << value.error().message;
  return value.value_or("");
}

// A first deployment creates the namespace and applies the local folder and
// a repository, each file's log line being what kubectl printed; the same
// run again changes nothing ("unchanged").
TEST_F(RealKubectlTest, FirstDeploymentThenARepeatThatChangesNothing) {
  SourceRepo repo(world().repos().string(), "first-" + kubectl_.version());
  std::string commit = repo.commit({{"k8s/service.yaml",
                                     "apiVersion: v1\nkind: Service\nmetadata:\n  name: api\nspec:\n"
                                     "  selector:\n    app: api\n  ports:\n  - port: 80\n"}});
  std::string url = world().http().url("first-" + kubectl_.version() + ".git");
  writeConfig("repositories:\n- name: api\n  uri: " + url + "\n");
  writeManifest("settings.yaml", configMapManifest("settings") + "---\n" + configMapManifest("more"));
  writeManifest("web.yaml", deploymentManifest("web"));

  Outcome first = run();
  ASSERT_EQ(first.exitStatus, 0) << first.errors;
  EXPECT_THAT(first.logMessages(),
              ElementsAre("Namespace: dev", "namespace/dev created", "./k8s/settings.yaml",
                          "configmap/settings created\nconfigmap/more created", "./k8s/web.yaml",
                          "deployment.apps/web created", url + " " + commit + " service.yaml",
                          "service/api created"));
  EXPECT_TRUE(stored("Namespace/dev"));
  EXPECT_TRUE(stored("dev/Deployment/web"));
  EXPECT_TRUE(stored("dev/Service/api"));
  std::vector<std::string> requests = resourceRequests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET /api/v1/namespaces/dev");
  EXPECT_THAT(requests[1], StartsWith("POST /api/v1/namespaces?fieldManager=kubectl-create"));

  server_.resetRequests();
  Outcome repeat = run();
  ASSERT_EQ(repeat.exitStatus, 0) << repeat.errors;
  EXPECT_THAT(repeat.logMessages(),
              ElementsAre("Namespace: dev", "./k8s/settings.yaml",
                          "configmap/settings unchanged\nconfigmap/more unchanged", "./k8s/web.yaml",
                          "deployment.apps/web unchanged", url + " " + commit + " service.yaml",
                          "service/api unchanged"));
  // An unchanged object is read, never written.
  for (const std::string& request : resourceRequests()) EXPECT_THAT(request, StartsWith("GET ")) << request;
}

// The API server refuses an invalid Deployment (422): the apply fails with
// kubectl's exit status, the run stops there, and, as specified, kubectl's
// standard error (the reason) is not in the log.
TEST_F(RealKubectlTest, AnInvalidObjectFailsTheApply) {
  createNamespace();
  writeManifest("a.yaml", configMapManifest("a"));
  writeManifest("b.yaml", deploymentManifest("web", ""));
  writeManifest("c.yaml", configMapManifest("c"));

  Outcome outcome = run();
  EXPECT_EQ(outcome.exitStatus, 1);
  std::string rendered = deploymentManifest("web", "");
  rendered.pop_back();
  EXPECT_THAT(from(outcome, "./k8s/b.yaml"),
              ElementsAre("./k8s/b.yaml", "",
                          MatchesRegex("Command 'kubectl -n dev apply -f " + baseDir() +
                                       "[0-9]+' returned with non-zero code: exit status 1"),
                          "Failed to apply file:", rendered, "Failed to apply kubernetes config: exit status 1"))
      << outcome.errors;
  EXPECT_THAT(outcome.errors, Not(HasSubstr("is invalid")));
  EXPECT_TRUE(stored("dev/ConfigMap/a"));
  EXPECT_FALSE(stored("dev/ConfigMap/c"));
}

// -dry-run compares every file with kubectl diff against the cluster and
// changes nothing; -plan records what it found. kubectl diff's status 0 (no
// differences) and 1 (differences) are both a plan; status 2 (kubectl could
// not compare: the server refused the dry run) fails it.
TEST_F(RealKubectlTest, DryRunAndPlanFollowKubectlDiffsStatuses) {
  createNamespace();
  writeManifest("same.yaml", configMapManifest("same"));
  writeManifest("changed.yaml", configMapManifest("changed"));
  ASSERT_EQ(run().exitStatus, 0);
  writeManifest("changed.yaml", configMapManifest("changed", "2"));
  server_.resetRequests();

  Outcome plan = run({"-dry-run", "-plan", "plan.json"});
  ASSERT_EQ(plan.exitStatus, 0) << plan.errors;
  auto messages = plan.logMessages();
  ASSERT_EQ(messages.size(), 6u) << plan.errors;
  EXPECT_EQ(messages[1], "./k8s/changed.yaml");
  EXPECT_THAT(messages[2], HasSubstr("-  value: \"1\"\n+  value: \"2\""));
  EXPECT_THAT(messages[2], StartsWith("diff -u -N "));
  EXPECT_EQ(messages[3], "./k8s/same.yaml");
  EXPECT_EQ(messages[4], "");
  EXPECT_EQ(messages[5], "Plan: 1 of 2 manifests would change; 0 of 0 repositories would move");
  std::string document = readText(temp_.path() / "wd" / "plan.json");
  EXPECT_THAT(document, HasSubstr("\"file\": \"./k8s/changed.yaml\", \"changed\": true"));
  EXPECT_THAT(document, HasSubstr("\"file\": \"./k8s/same.yaml\", \"changed\": false"));
  // Only reads and dry runs reached the server.
  for (const auto& request : server_.requests()) {
    if (request.method != "GET") {
      EXPECT_THAT(request.query, HasSubstr("dryRun=All")) << request.line();
    }
  }
  EXPECT_THAT(server_.objectsJson(), HasSubstr("\"value\":\"1\""));

  KubeApiServer::Rule refuse = rule("PATCH", "/api/v1/namespaces/dev/configmaps/changed", 500);
  refuse.query = "dryRun=All";
  server_.addRule(refuse);
  Outcome refused = run({"-dry-run"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_THAT(refused.logMessages(),
              Contains(MatchesRegex("Command 'kubectl -n dev diff -f " + baseDir() +
                                    "[0-9]+' returned with non-zero code: exit status 2")));
  EXPECT_EQ(refused.logMessages().back(), "Failed to apply kubernetes config: exit status 2");
}

// A dry run against a namespace that does not exist: kubectl's probe says
// NotFound, the plan says the namespace would be created and compares
// nothing.
TEST_F(RealKubectlTest, DryRunOfAMissingNamespace) {
  writeManifest("a.yaml", configMapManifest("a"));
  Outcome outcome = run({"-dry-run"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(outcome.logMessages(), Contains("Would create namespace dev"));
  EXPECT_THAT(resourceRequests(), ElementsAre("GET /api/v1/namespaces/dev"));
}

// -wait through the real kubectl: the Deployment becomes ready on the third
// read of it, the ConfigMap at once.
TEST_F(RealKubectlTest, WaitsForADeploymentReadyAfterThreeReads) {
  createNamespace();
  writeManifest("settings.yaml", configMapManifest("settings"));
  writeManifest("web.yaml", deploymentManifest("web"));
  server_.scriptStatus("Deployment", "dev", "web",
                       {deploymentStatus(0, 0), deploymentStatus(2, 1), deploymentStatus(2, 2)});

  Outcome outcome = run({"-wait"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  auto waited = from(outcome, "Waiting for ");
  ASSERT_EQ(waited.size(), 4u) << outcome.errors;
  EXPECT_EQ(waited[0], "Waiting for 2 objects to become ready (timeout 5m)");
  EXPECT_EQ(waited[1], "Ready: ConfigMap/settings");
  EXPECT_EQ(waited[2], "Ready: Deployment.v1.apps/web");
  EXPECT_THAT(waited[3], MatchesRegex("All 2 objects ready in [3-9](\\.[0-9])?s"));
  // After the apply's create, each of the three polls lists the Deployments
  // of the namespace (the first one its ConfigMaps too), and, while the
  // Deployment is not ready, its pods.
  std::vector<std::string> requests = resourceRequests();
  auto polls = std::find_if(requests.begin(), requests.end(), [](const std::string& request) {
    return request.starts_with("POST /apis/apps/v1/namespaces/dev/deployments?");
  });
  ASSERT_NE(polls, requests.end());
  EXPECT_THAT(std::vector<std::string>(polls + 1, requests.end()),
              ElementsAre("GET /api/v1/namespaces/dev/configmaps?limit=500",
                          "GET /apis/apps/v1/namespaces/dev/deployments?limit=500",
                          "GET /api/v1/namespaces/dev/pods?limit=500",
                          "GET /apis/apps/v1/namespaces/dev/deployments?limit=500",
                          "GET /api/v1/namespaces/dev/pods?limit=500",
                          "GET /apis/apps/v1/namespaces/dev/deployments?limit=500"));
}

// Containers that fail (an image that cannot be pulled; a container that
// crashes, with the logs of its previous run) fail their Deployments after
// waitFailAfter, each with its report.
TEST_F(RealKubectlTest, FailingContainersFailTheWaitWithTheirReports) {
  createNamespace();
  writeConfig("waitFailAfter: 1s\n");
  writeManifest("api.yaml", deploymentManifest("api", "registry.example.com/api:nope"));
  writeManifest("web.yaml", deploymentManifest("web"));
  server_.scriptStatus("Deployment", "dev", "api", {deploymentStatus(0, 0)});
  server_.scriptStatus("Deployment", "dev", "web", {deploymentStatus(1, 0)});
  server_.seed({waitingPod("api-7d4b9-a", "api", "ImagePullBackOff",
                           "Back-off pulling image \\\"registry.example.com/api:nope\\\"", 0),
                waitingPod("web-5c6f7-b", "web", "CrashLoopBackOff",
                           "back-off 40s restarting failed container=web pod=web-5c6f7-b", 3),
                warningEvent("api-7d4b9-a.1", "api-7d4b9-a", "Failed", "Error: ImagePullBackOff")});
  server_.setLogs("dev", "web-5c6f7-b", "web", true, "starting\npanic: DATABASE_URL is not set\n");

  Outcome outcome = run({"-wait"});
  EXPECT_EQ(outcome.exitStatus, 1);
  auto report = from(outcome, "Not ready: ");
  ASSERT_FALSE(report.empty()) << outcome.errors;
  EXPECT_THAT(report,
              ElementsAre("Not ready: Deployment.v1.apps/api (from ./k8s/api.yaml): container api in pod "
                          "api-7d4b9-a: ImagePullBackOff: Back-off pulling image "
                          "\"registry.example.com/api:nope\"",
                          "  Warning events:", "    Pod/api-7d4b9-a Failed: Error: ImagePullBackOff (5 times)",
                          "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): container web in pod "
                          "web-5c6f7-b: CrashLoopBackOff, exit code 1, restarted 3 times",
                          "  Last log lines of container web in pod web-5c6f7-b (previous run):",
                          "    starting", "    panic: DATABASE_URL is not set",
                          "Rollout failed: Deployment.v1.apps/api, Deployment.v1.apps/web"));
  EXPECT_THAT(resourceRequests(),
              Contains("GET /api/v1/namespaces/dev/pods/web-5c6f7-b/log?container=web&previous=true&tailLines=20"));
}

// One object of several is gone when the wait reads them: kubectl prints the
// List of the others and exits 1, and the wait still judges those; the
// missing one is "not found" until the time-out.
TEST_F(RealKubectlTest, AnObjectNotFoundAmongSeveral) {
  createNamespace();
  writeConfig("waitTimeout: 3s\n");
  writeManifest("a.yaml", configMapManifest("a") + "---\n" + configMapManifest("b"));
  writeManifest("web.yaml", deploymentManifest("web"));
  server_.scriptStatus("Deployment", "dev", "web", {deploymentStatus(2, 2)});
  goneAfterTheApply("/api/v1/namespaces/dev/configmaps/b");

  Outcome outcome = run({"-wait"});
  EXPECT_EQ(outcome.exitStatus, 1);
  auto waited = from(outcome, "Waiting for ");
  ASSERT_GE(waited.size(), 4u) << outcome.errors;
  EXPECT_EQ(waited[1], "Ready: ConfigMap/a");
  EXPECT_EQ(waited[2], "Ready: Deployment.v1.apps/web");
  EXPECT_EQ(waited.back(), "Rollout timed out after 3s: ConfigMap/b");
  EXPECT_THAT(waited, Contains("Not ready: ConfigMap/b (from ./k8s/a.yaml): timed out: not found"));
}

// -prune: a first run records what it applied; once a ConfigMap and a
// ClusterRole are dropped from the manifests, the next run deletes the
// ConfigMap through kubectl and keeps the cluster-scoped ClusterRole.
TEST_F(RealKubectlTest, PruneDeletesADroppedObjectAndKeepsAClusterScopedOne) {
  createNamespace();
  writeManifest("keep.yaml", configMapManifest("keep"));
  writeManifest("old.yaml", configMapManifest("old"));
  writeManifest("role.yaml",
                "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: reader\n"
                "rules: []\n");
  Outcome first = runWithRedis({"-prune"});
  ASSERT_EQ(first.exitStatus, 0) << first.errors;
  EXPECT_TRUE(stored("ClusterRole/reader"));
  EXPECT_THAT(localInventory(), HasSubstr("\trbac.authorization.k8s.io/v1\tClusterRole\t\treader\n"));
  EXPECT_THAT(localInventory(), HasSubstr("\tv1\tConfigMap\t\told\n"));

  removeManifest("old.yaml");
  removeManifest("role.yaml");
  server_.resetRequests();
  Outcome second = runWithRedis({"-prune"});
  ASSERT_EQ(second.exitStatus, 0) << second.errors;
  EXPECT_THAT(from(second, "Not pruning"),
              ElementsAre("Not pruning ClusterRole.v1.rbac.authorization.k8s.io/reader: cluster-scoped",
                          "Pruned: ConfigMap/old (applied from local)"));
  EXPECT_FALSE(stored("dev/ConfigMap/old"));
  EXPECT_TRUE(stored("dev/ConfigMap/keep"));
  EXPECT_TRUE(stored("ClusterRole/reader"));
  EXPECT_THAT(resourceRequests(), Contains("DELETE /api/v1/namespaces/dev/configmaps/old"));
}

// An object whose metadata.namespace names another namespace never reaches
// the cluster: kubectl refuses the file, and the run fails at its apply.
TEST_F(RealKubectlTest, AnObjectOfAnotherNamespaceFailsTheApply) {
  createNamespace();
  writeManifest("elsewhere.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n  namespace: other\n");
  server_.resetRequests();
  Outcome outcome = run({"-wait"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.logMessages().back(), "Failed to apply kubernetes config: exit status 1");
  for (const std::string& request : resourceRequests()) EXPECT_THAT(request, StartsWith("GET ")) << request;
}

// A deprecation warning beside the List of the objects found, and a NotFound:
// the wait judges the objects found, and the missing one is "not found".
TEST_F(RealKubectlTest, ADeprecationWarningBesideAListIsNoErrorForWait) {
  createNamespace();
  writeConfig("waitTimeout: 3s\n");
  deprecateCronJobV1beta1();
  writeManifest("a.yaml", configMapManifest("a") + "---\n" + configMapManifest("b"));
  writeManifest("nightly.yaml", kNightly);
  goneAfterTheApply("/api/v1/namespaces/dev/configmaps/b");

  Outcome outcome = run({"-wait"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_THAT(outcome.logMessages(), Contains("Ready: CronJob.v1beta1.batch/nightly"));
  EXPECT_EQ(outcome.logMessages().back(), "Rollout timed out after 3s: ConfigMap/b");
}

// A deprecation warning on kubectl's standard error is no error: -prune
// reads its candidates, one of a deprecated version and one gone, by their
// kinds (kubectl warns for the deprecated version's list), deletes the one
// of the deprecated version and forgets the one gone.
TEST_F(RealKubectlTest, ADeprecationWarningIsNoErrorForPrune) {
  createNamespace();
  deprecateCronJobV1beta1();
  writeManifest("keep.yaml", configMapManifest("keep"));
  writeManifest("old.yaml", configMapManifest("old"));
  writeManifest("nightly.yaml", kNightly);
  ASSERT_EQ(runWithRedis({"-prune"}).exitStatus, 0);
  removeManifest("old.yaml");
  removeManifest("nightly.yaml");
  server_.addRule(rule("GET", "/api/v1/namespaces/dev/configmaps/old", 404));

  Outcome outcome = runWithRedis({"-prune"});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(from(outcome, "Pruned:"), ElementsAre("Pruned: CronJob.v1beta1.batch/nightly (applied from local)"));
  EXPECT_THAT(localInventory(), Not(HasSubstr("\told\n")));
}

// -wait when the only object left to read is of a deprecated version and
// gone: kubectl warns and lists no such object, which is "not found" until
// the time-out, not an unreadable answer.
TEST_F(RealKubectlTest, ADeprecationWarningIsNoErrorForWait) {
  createNamespace();
  writeConfig("waitTimeout: 5s\n");
  deprecateCronJobV1beta1();
  writeManifest("nightly.yaml", kNightly);
  goneAfterTheApply("/apis/batch/v1beta1/namespaces/dev/cronjobs/nightly");

  Outcome outcome = run({"-wait"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.logMessages().back(), "Rollout timed out after 5s: CronJob.v1beta1.batch/nightly");
}

// The dry run's namespace probe of a missing namespace with a warning
// before kubectl's NotFound (every request of the core group warned about):
// the namespace is missing, not unreadable.
TEST_F(RealKubectlTest, ADeprecationWarningIsNoErrorForTheDryRunsProbe) {
  server_.deprecate("v1", "v1 Namespace is deprecated");
  writeManifest("a.yaml", configMapManifest("a"));
  Outcome outcome = run({"-dry-run"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(outcome.logMessages(), Contains("Would create namespace dev"));
}

// -wait reads its objects by their kinds: each poll lists every kind not
// ready yet once (a cluster-scoped kind's objects whatever the namespace),
// whatever the number of objects; no object is read by its name.
TEST_F(RealKubectlTest, TheWaitListsEachKindOncePerPoll) {
  createNamespace();
  writeManifest("a.yaml", configMapManifest("a") + "---\n" + configMapManifest("b") + "---\n" + configMapManifest("c"));
  writeManifest("b.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\nstringData:\n  k: v\n");
  writeManifest("c.yaml",
                "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: reader\n"
                "rules: []\n");
  writeManifest("d.yaml", deploymentManifest("web") + "---\n" + deploymentManifest("api"));
  server_.scriptStatus("Deployment", "dev", "web", {deploymentStatus(0, 0), deploymentStatus(2, 2)});
  server_.scriptStatus("Deployment", "dev", "api", {deploymentStatus(2, 2)});
  Outcome outcome = run({"-wait"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(from(outcome, "Waiting for "),
              ElementsAre("Waiting for 7 objects to become ready (timeout 5m)", "Ready: ConfigMap/a",
                          "Ready: ConfigMap/b", "Ready: ConfigMap/c", "Ready: Secret/s",
                          "Ready: ClusterRole.v1.rbac.authorization.k8s.io/reader", "Ready: Deployment.v1.apps/api",
                          "Ready: Deployment.v1.apps/web", MatchesRegex("All 7 objects ready in .*")));
  std::vector<std::string> requests = resourceRequests();
  auto polls = std::find(requests.begin(), requests.end(), "GET /api/v1/namespaces/dev/configmaps?limit=500");
  ASSERT_NE(polls, requests.end());
  EXPECT_THAT(std::vector<std::string>(polls, requests.end()),
              ElementsAre("GET /api/v1/namespaces/dev/configmaps?limit=500",
                          "GET /api/v1/namespaces/dev/secrets?limit=500",
                          "GET /apis/rbac.authorization.k8s.io/v1/clusterroles?limit=500",
                          "GET /apis/apps/v1/namespaces/dev/deployments?limit=500",
                          "GET /api/v1/namespaces/dev/pods?limit=500",
                          "GET /apis/apps/v1/namespaces/dev/deployments?limit=500"));
}

// A custom resource whose definition went away (with it, the type): -prune
// reads the other kinds, takes the custom resource for gone and prunes the
// rest. kubectl refuses the read of a type it finds no resource for ("the
// server doesn't have a resource type"), or, while its discovery cache
// still holds the type, lists it and reports the list NotFound beside the
// List of the others.
TEST_F(RealKubectlTest, PruneTakesTheObjectsOfATypeNoLongerServedForGone) {
  for (bool staleDiscovery : {true, false}) {
    SCOPED_TRACE(staleDiscovery ? "kubectl's discovery cache holds the type" : "fresh discovery");
    server_.reset();
    world().clearRedis();
    createNamespace();
    writeManifest("a-crd.yaml", kWidgetDefinition);
    writeManifest("b-widget.yaml", "apiVersion: example.com/v1\nkind: Widget\nmetadata:\n  name: w\n");
    writeManifest("keep.yaml", configMapManifest("keep"));
    writeManifest("old.yaml", configMapManifest("old"));
    Outcome first = runWithRedis({"-prune"});
    ASSERT_EQ(first.exitStatus, 0) << first.errors;
    Outcome deleted = runProgram(kubectl_.binary().string(),
                                 runInvocation(kubectl_, {"delete", "crd", "widgets.example.com"}, temp_.path()));
    ASSERT_EQ(deleted.exitStatus, 0) << deleted.errors;
    if (!staleDiscovery) fs::remove_all(fs::path(world().home().path()) / ".kube" / "cache");
    removeManifest("a-crd.yaml");
    removeManifest("b-widget.yaml");
    removeManifest("old.yaml");

    server_.resetRequests();
    Outcome outcome = runWithRedis({"-prune"});
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
    EXPECT_THAT(from(outcome, "Pruned:"), ElementsAre("Pruned: ConfigMap/old (applied from local)"));
    EXPECT_THAT(localInventory(), Not(HasSubstr("Widget")));
    EXPECT_THAT(localInventory(), Not(HasSubstr("CustomResourceDefinition")));
    std::vector<std::string> requests = resourceRequests();
    EXPECT_THAT(requests, Contains("GET /apis/apiextensions.k8s.io/v1/customresourcedefinitions?limit=500"));
    EXPECT_THAT(requests, Contains("GET /api/v1/namespaces/dev/configmaps?limit=500"));
    if (staleDiscovery) {
      EXPECT_THAT(requests, Contains("GET /apis/example.com/v1/namespaces/dev/widgets?limit=500"));
    } else {
      EXPECT_THAT(requests, Not(Contains(HasSubstr("widgets"))));
    }
  }
}

// A manifest that renders to no object: kubectl diff finds no difference
// (status 0), but the apply would fail ("error: no objects passed to
// apply"), so the plan says so, goes on, and ends with status 1 after its
// summary; the plan document says which manifest would fail.
TEST_F(RealKubectlTest, APlanReportsAManifestThatRendersToNoObject) {
  createNamespace();
  writeManifest("a.yaml", "{{if .X}}" + configMapManifest("a") + "{{end}}");
  writeManifest("b.yaml", configMapManifest("b"));
  Outcome outcome = run({"-dry-run", "-plan", "plan.json"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_THAT(outcome.logMessages(),
              ElementsAre("Namespace: dev", "./k8s/a.yaml", "", "Would fail: ./k8s/a.yaml renders to no object",
                          "./k8s/b.yaml", StartsWith("diff -u -N "),
                          "Plan: 1 of 2 manifests would change; 0 of 0 repositories would move",
                          "The run would fail: 1 manifest renders to no object"));
  std::string document = readText(temp_.path() / "wd" / "plan.json");
  EXPECT_THAT(document, HasSubstr("\"file\": \"./k8s/a.yaml\", \"changed\": false, \"diff\": \"\", "
                                  "\"wouldFail\": \"renders to no object\"}"));
  // What the plan foresaw.
  Outcome applied = run();
  EXPECT_EQ(applied.exitStatus, 1);
  EXPECT_EQ(applied.logMessages().back(), "Failed to apply kubernetes config: exit status 1");
}

// A dry run whose namespace probe is refused (401 and 403: kubectl exits 1
// as for NotFound) fails with kubectl's reason, and never promises to
// create the namespace.
TEST_F(RealKubectlTest, ADryRunWhoseProbeIsRefusedFails) {
  const struct {
    int status;
    std::string reason;
  } cases[] = {
      {403, "Error from server (Forbidden): namespaces \"dev\" is forbidden: User "
            "\"system:serviceaccount:ci:deployer\" cannot get resource \"namespaces\" in API group \"\" in "
            "the namespace \"dev\""},
      {401, "error: You must be logged in to the server (Unauthorized)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.reset();
    createNamespace();
    server_.addRule(rule("GET", "/api/v1/namespaces/dev", c.status));
    writeManifest("a.yaml", configMapManifest("a"));
    Outcome outcome = run({"-dry-run"});
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_THAT(outcome.logMessages(),
                ElementsAre("Namespace: dev",
                            "Command 'kubectl get namespace dev' returned with non-zero code: exit status 1",
                            "Cannot tell whether namespace dev exists: " + c.reason));
  }
}

// showKubectlErrors: true logs the standard error of a failed kubectl call
// after its "returned with non-zero code" line; a dry run's failed diff
// alike.
TEST_F(RealKubectlTest, ShowKubectlErrorsLogsWhyAnApplyFailed) {
  createNamespace();
  writeConfig("showKubectlErrors: true\n");
  writeManifest("web.yaml", deploymentManifest("web", ""));
  Outcome outcome = run();
  EXPECT_EQ(outcome.exitStatus, 1);
  auto failed = from(outcome, "Command 'kubectl -n dev apply");
  ASSERT_GE(failed.size(), 2u) << outcome.errors;
  EXPECT_EQ(failed[1],
            "The Deployment \"web\" is invalid: spec.template.spec.containers[0].image: Required value");

  KubeApiServer::Rule refuse = rule("POST", "/apis/apps/v1/namespaces/dev/deployments", 403);
  refuse.query = "dryRun=All";
  server_.addRule(refuse);
  writeManifest("web.yaml", deploymentManifest("web"));
  Outcome planned = run({"-dry-run"});
  EXPECT_EQ(planned.exitStatus, 1);
  failed = from(planned, "Command 'kubectl -n dev diff");
  ASSERT_GE(failed.size(), 2u) << planned.errors;
  EXPECT_THAT(failed[0], HasSubstr("returned with non-zero code: exit status 2"));
  EXPECT_THAT(failed[1], StartsWith("Error from server (Forbidden): "));
}

// createNamespace: false neither probes nor creates the namespace (an
// identity that may not read namespaces deploys into one that exists); a
// dry run compares every manifest and plans no namespace; when the
// namespace is missing, the first apply fails as kubectl reports it.
TEST_F(RealKubectlTest, CreateNamespaceFalseNeverAsksForTheNamespace) {
  createNamespace();
  writeConfig("createNamespace: false\n");
  server_.addRule(rule("*", "/api/v1/namespaces/dev", 403));
  server_.addRule(rule("POST", "/api/v1/namespaces", 403));
  writeManifest("a.yaml", configMapManifest("a"));
  Outcome planned = run({"-dry-run", "-plan", "plan.json"});
  ASSERT_EQ(planned.exitStatus, 0) << planned.errors;
  EXPECT_THAT(planned.logMessages(),
              ElementsAre("Namespace: dev", "./k8s/a.yaml", StartsWith("diff -u -N "),
                          "Plan: 1 of 1 manifests would change; 0 of 0 repositories would move"));
  EXPECT_THAT(readText(temp_.path() / "wd" / "plan.json"), HasSubstr("\"createNamespace\": false"));

  Outcome outcome = run();
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(outcome.logMessages(), ElementsAre("Namespace: dev", "./k8s/a.yaml", "configmap/a created"));

  server_.reset();
  writeConfig("createNamespace: false\nshowKubectlErrors: true\n");
  Outcome missing = run();
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_THAT(from(missing, "Command 'kubectl -n dev apply"),
              ElementsAre(HasSubstr("returned with non-zero code: exit status 1"),
                          MatchesRegex("Error from server \\(NotFound\\): error when creating \"" + baseDir() +
                                       "[0-9]+\": namespaces \"dev\" not found"),
                          "Failed to apply file:", configMapManifest("a").substr(0, configMapManifest("a").size() - 1),
                          "Failed to apply kubernetes config: exit status 1"));
}

// Checks of the API server itself through the real kubectl, for what the
// tool does not ask of it yet: server-side apply with its conflicts, a stale
// resourceVersion, a deprecation warning.
class ApiServerThroughKubectlTest : public RealKubectlTest {
 protected:
  Outcome kubectl(std::vector<std::string> arguments, const std::string& input = "") const {
    Invocation invocation = runInvocation(kubectl_, std::move(arguments), temp_.path() / "wd");
    invocation.input = input;
    return runProgram(kubectl_.binary().string(), invocation);
  }
};

TEST_F(ApiServerThroughKubectlTest, ServerSideApplyConflictsWithAnotherManager) {
  createNamespace();
  writeManifest("web.yaml", deploymentManifest("web"));
  ASSERT_EQ(kubectl({"-n", "dev", "apply", "-f", "k8s/web.yaml"}).exitStatus, 0);
  std::string three = deploymentManifest("web");
  three.replace(three.find("replicas: 2"), 11, "replicas: 3");
  writeManifest("web.yaml", three);

  Outcome conflict = kubectl({"-n", "dev", "apply", "--server-side", "-f", "k8s/web.yaml"});
  EXPECT_EQ(conflict.exitStatus, 1);
  EXPECT_THAT(conflict.errors, StartsWith("error: Apply failed with 1 conflict: conflict with "
                                          "\"kubectl-client-side-apply\" using apps/v1: .spec.replicas\n"));
  Outcome forced = kubectl({"-n", "dev", "apply", "--server-side", "--force-conflicts", "-f", "k8s/web.yaml"});
  EXPECT_EQ(forced.exitStatus, 0) << forced.errors;
  EXPECT_EQ(forced.output, "deployment.apps/web serverside-applied\n");
  Outcome shown = kubectl({"-n", "dev", "get", "deployment", "web", "-o", "jsonpath={.spec.replicas} "
                           "{.metadata.managedFields[*].manager}"});
  EXPECT_THAT(shown.output, StartsWith("3 "));
  EXPECT_THAT(shown.output, HasSubstr("kubectl"));
  // A dry run stores nothing.
  writeManifest("web.yaml", deploymentManifest("web"));
  ASSERT_EQ(kubectl({"-n", "dev", "apply", "--server-side", "--force-conflicts", "--dry-run=server", "-f",
                     "k8s/web.yaml"}).exitStatus, 0);
  EXPECT_EQ(kubectl({"-n", "dev", "get", "deployment", "web", "-o", "jsonpath={.spec.replicas}"}).output, "3");
}

TEST_F(ApiServerThroughKubectlTest, AReplaceWithAStaleResourceVersionIsAConflict) {
  createNamespace();
  writeManifest("a.yaml", configMapManifest("a"));
  ASSERT_EQ(kubectl({"-n", "dev", "apply", "-f", "k8s/a.yaml"}).exitStatus, 0);
  writeManifest("a.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n  resourceVersion: \"1\"\n");
  Outcome stale = kubectl({"-n", "dev", "replace", "-f", "k8s/a.yaml"});
  EXPECT_EQ(stale.exitStatus, 1);
  EXPECT_EQ(stale.errors,
            "Error from server (Conflict): error when replacing \"k8s/a.yaml\": Operation cannot be fulfilled on "
            "configmaps \"a\": the object has been modified; please apply your changes to the latest version "
            "and try again\n");
}

// Another writer between two requests (a rule's patch): the replace that
// carries what was read is a conflict, and the change stays; a second
// create of one object is AlreadyExists, as the API server words it; every
// request is recorded with the time it came.
TEST_F(ApiServerThroughKubectlTest, AnotherWriterBetweenTwoRequestsAndASecondCreate) {
  createNamespace();
  writeManifest("a.yaml", configMapManifest("a"));
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(kubectl({"-n", "dev", "create", "-f", "k8s/a.yaml"}).exitStatus, 0);
  Outcome again = kubectl({"-n", "dev", "create", "-f", "k8s/a.yaml"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.errors, "Error from server (AlreadyExists): error when creating \"k8s/a.yaml\": configmaps \"a\" "
                          "already exists\n");

  std::string read = kubectl({"-n", "dev", "get", "configmap", "a", "-o", "json"}).output;
  KubeApiServer::Rule between = rule("PUT", "/api/v1/namespaces/dev/configmaps/a", 0);
  between.count = 1;
  between.patch = R"({"data":{"other":"x"}})";
  server_.addRule(between);
  Outcome replaced = kubectl({"-n", "dev", "replace", "-f", "-"}, read);
  EXPECT_EQ(replaced.exitStatus, 1);
  EXPECT_THAT(replaced.errors, StartsWith("Error from server (Conflict): error when replacing \"STDIN\": Operation "
                                          "cannot be fulfilled on configmaps \"a\": the object has been modified"));
  EXPECT_EQ(kubectl({"-n", "dev", "get", "configmap", "a", "-o", "jsonpath={.data}"}).output,
            R"({"other":"x","value":"1"})");
  // Only that one request was changed under.
  EXPECT_EQ(kubectl({"-n", "dev", "replace", "-f", "k8s/a.yaml"}).exitStatus, 0);

  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_GE(requests.front().time, before - 1);
  EXPECT_TRUE(std::is_sorted(requests.begin(), requests.end(),
                             [](const auto& a, const auto& b) { return a.time < b.time; }));
}

TEST_F(ApiServerThroughKubectlTest, ADeprecatedVersionWarnsAndAMissingObjectIsNotFound) {
  createNamespace();
  server_.deprecate("policy/v1beta1", "policy/v1beta1 PodDisruptionBudget is deprecated in v1.21+, "
                                      "unavailable in v1.25+; use policy/v1 PodDisruptionBudget");
  writeManifest("pdb.yaml", "apiVersion: policy/v1beta1\nkind: PodDisruptionBudget\nmetadata:\n  name: web\n"
                            "spec:\n  minAvailable: 1\n");
  Outcome applied = kubectl({"-n", "dev", "apply", "-f", "k8s/pdb.yaml"});
  EXPECT_EQ(applied.exitStatus, 0) << applied.errors;
  EXPECT_EQ(applied.output, "poddisruptionbudget.policy/web created\n");
  EXPECT_THAT(applied.errors, HasSubstr("Warning: policy/v1beta1 PodDisruptionBudget is deprecated in v1.21+"));

  Outcome read = kubectl({"-n", "dev", "get", "PodDisruptionBudget.v1beta1.policy/web", "ConfigMap/gone", "-o",
                          "json"});
  EXPECT_EQ(read.exitStatus, 1);
  EXPECT_THAT(read.output, HasSubstr("\"kind\": \"List\""));
  EXPECT_THAT(read.output, HasSubstr("\"name\": \"web\""));
  EXPECT_THAT(read.errors, MatchesRegex("Warning: policy/v1beta1 PodDisruptionBudget is deprecated[^\n]*\n"
                                        "Error from server \\(NotFound\\): configmaps \"gone\" not found\n"));
}

// A CustomResourceDefinition that becomes Established on its second read;
// its kind is served once it is stored, patched as JSON merge patches; a
// slow answer is slow.
TEST_F(ApiServerThroughKubectlTest, ACustomResourceDefinitionAndItsResources) {
  createNamespace();
  writeManifest("crd.yaml", kWidgetDefinition);
  ASSERT_EQ(kubectl({"apply", "-f", "k8s/crd.yaml"}).output,
            "customresourcedefinition.apiextensions.k8s.io/widgets.example.com created\n");
  std::string pending = R"({"conditions":[{"type":"Established","status":"False"}]})";
  std::string established = R"({"conditions":[{"type":"Established","status":"True"}]})";
  server_.scriptStatus("CustomResourceDefinition", "", "widgets.example.com", {pending, established});
  std::vector<std::string> establishedQuery = {
      "get", "customresourcedefinition", "widgets.example.com", "-o",
      "jsonpath={.status.conditions[?(@.type==\"Established\")].status}"};
  EXPECT_EQ(kubectl(establishedQuery).output, "False");
  EXPECT_EQ(kubectl(establishedQuery).output, "True");
  EXPECT_EQ(kubectl(establishedQuery).output, "True");

  writeManifest("widget.yaml", "apiVersion: example.com/v1\nkind: Widget\nmetadata:\n  name: w\nspec:\n"
                               "  size: 1\n  tags: [a, b]\n");
  EXPECT_EQ(kubectl({"-n", "dev", "apply", "-f", "k8s/widget.yaml"}).output, "widget.example.com/w created\n");
  writeManifest("widget.yaml", "apiVersion: example.com/v1\nkind: Widget\nmetadata:\n  name: w\nspec:\n"
                               "  size: 2\n");
  server_.resetRequests();
  KubeApiServer::Rule slow = rule("PATCH", "/apis/example.com/v1/namespaces/dev/widgets/w", 0);
  slow.delaySeconds = 1;
  server_.addRule(slow);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kubectl({"-n", "dev", "apply", "-f", "k8s/widget.yaml"}).output, "widget.example.com/w configured\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auto requests = server_.requests();
  auto patch = std::find_if(requests.begin(), requests.end(),
                            [](const KubeApiServer::Request& request) { return request.method == "PATCH"; });
  ASSERT_NE(patch, requests.end());
  EXPECT_EQ(patch->contentType, "application/merge-patch+json");
  EXPECT_EQ(kubectl({"-n", "dev", "get", "widget", "w", "-o", "jsonpath={.spec}"}).output, R"({"size":2})");
}

}  // namespace
}  // namespace quorvane::testing
