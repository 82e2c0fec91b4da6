// -wait: whole runs of the built binary that wait for what they applied,
// against the recording kubectl stand-in scripted poll by poll ("get-objects"
// for the status poll, "get-pods", "get-events", "logs-POD"), with a real
// Redis server for the lock and the deployed commits, and a real repository
// served over HTTP. The configured durations are short (waitFailAfter 1s) and
// the polls come every 2 seconds, so each run lasts a few seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "world/kube_answers.h"
#include "world/binary.h"
#include "world/kubectl_standin.h"
#include "world/poll.h"
#include "world/redis_server.h"
#include "world/servers.h"
#include "world/source_repo.h"
#include "world/temp_dir.h"
#include "world/workspace.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string deploymentManifest(const std::string& name, const std::string& more = "") {
  return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: " + name +
         "\nspec:\n  replicas: 2\n  selector:\n    matchLabels:\n      app: " + name + "\n" + more;
}

// The kubectl command lines after the namespace probe and the applies: the
// wait's.
std::vector<std::string> callsAfterApplies(const KubectlStandIn& kubectl) {
  std::vector<std::string> lines;
  for (const std::string& line : kubectl.commandLines()) {
    if (line.starts_with("get namespace ") || line.find(" apply -f ") != std::string::npos) continue;
    lines.push_back(line);
  }
  return lines;
}

class WaitTest : public ::testing::Test, public Workspace {
 protected:
  WaitTest() {
    world().clearRedis();
    fs::create_directories(workDir() / "k8s");
    fs::create_directories(baseDir());
    kubectl().addNamespace("dev");
    writeConfig();
  }

  void writeConfig(const std::string& more = "waitFailAfter: 1s\n") const {
    write("config.yaml", "baseDir: " + baseDir() + "\n" + more);
  }
  void writeManifest(const std::string& name, const std::string& text) const { write("k8s/" + name, text); }
  // A run with -redis, -artifact and `more`, against `kubectl` (the test's
  // own stand-in when none is given).
  Invocation deployment(const std::vector<std::string>& more, const KubectlStandIn* kubectl = nullptr) const {
    std::vector<std::string> arguments = {"-config", "config.yaml", "-redis",
                                          world().redis().address(), "-artifact", "deployed.yaml"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return runInvocation(kubectl ? *kubectl : this->kubectl(), std::move(arguments), workDir());
  }
  Outcome deploy(const std::vector<std::string>& more = {"-wait"}) const {
    return runQuorvane(deployment(more));
  }

  std::vector<std::string> waitCalls() const { return callsAfterApplies(kubectl()); }

  bool artifactWritten() const { return fs::exists(workDir() / "deployed.yaml"); }

  std::string lock() const { return world().redisValue("quorvane-lock/dev"); }
};

// The log from the wait's first line on.
std::vector<std::string> fromWaiting(const Outcome& outcome) {
  std::vector<std::string> messages = outcome.logMessages();
  auto first = std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
    return message.starts_with("Waiting for ");
  });
  return {first, messages.end()};
}

// The objects' reads list every object of their kinds.
const std::string kGetWeb = "-n dev get Deployment.v1.apps -o json";
const std::string kGetPods = "-n dev get pods -o json";
const std::string kGetEvents = "-n dev get events -o json";

// The objects of every applied file are waited for (a List's items, not
// another namespace's, not those of a file that is not YAML); each is
// announced as it becomes ready, and the run goes on to its artifact.
TEST_F(WaitTest, WaitsUntilADeploymentIsReadyAfterThreePolls) {
  writeManifest("settings.yaml",
                "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n---\n---\n"
                "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: elsewhere\n"
                "  namespace: other\n");
  writeManifest("web.yaml", deploymentManifest("web") +
                                "---\napiVersion: v1\nkind: List\nitems:\n"
                                "- apiVersion: batch/v1\n  kind: Job\n  metadata:\n"
                                "    name: migrate\n");
  writeManifest("zz-broken.yaml", "a: b: c\n");
  const std::string complete = R"([{"type":"Complete","status":"True"}])";
  kubectl().answers("get-objects",
                    {listJson({configMapJson("settings"), deploymentJson("web", 0, 0),
                               jobJson("migrate", R"("active":1)", "[]")}),
                     listJson({deploymentJson("web", 1, 0), jobJson("migrate", R"("succeeded":1)", complete)}),
                     listJson({deploymentJson("web", 2, 2)})});
  kubectl().answers("get-pods", {listJson({podJson("web-7d4b9-a", "web", kCreating),
                                           podJson("web-7d4b9-b", "web", kRunning),
                                           podJson("other-1", "other", kImagePull)})});

  Outcome outcome = deploy();
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  auto messages = outcome.logMessages();
  ASSERT_EQ(messages.size(), 13u) << outcome.errors;
  EXPECT_THAT(std::vector<std::string>(messages.begin(), messages.end() - 1),
              ElementsAre("Namespace: dev", "./k8s/settings.yaml", "", "./k8s/web.yaml", "",
                          "./k8s/zz-broken.yaml", "",
                          "Not waiting for the objects of ./k8s/zz-broken.yaml: yaml: line 1: "
                          "mapping values are not allowed in this context",
                          "Waiting for 3 objects to become ready (timeout 5m)",
                          "Ready: ConfigMap/settings", "Ready: Job.v1.batch/migrate",
                          "Ready: Deployment.v1.apps/web"));
  // Two pauses of 2 seconds at least; the rest is the machine's pace.
  EXPECT_THAT(messages.back(), MatchesRegex(R"(All 3 objects ready in ([4-9]|[1-5][0-9])(\.[0-9])?s)"));
  EXPECT_THAT(waitCalls(),
              ElementsAre("-n dev get ConfigMap,Deployment.v1.apps,Job.v1.batch -o json", kGetPods,
                          "-n dev get Deployment.v1.apps,Job.v1.batch -o json", kGetPods, kGetWeb));
  // One poll every 2 seconds: a poll begins 2 seconds after the one before
  // it began, which was after the call before that one had ended. (The
  // stand-in notes a call's start only once it runs, which a busy machine
  // delays: two starts alone may lie closer.)
  const auto calls = kubectl().calls();
  std::vector<std::size_t> polls;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& arguments = calls[i].arguments;
    if (arguments.size() > 3 && arguments[2] == "get" && arguments[3] != "pods") polls.push_back(i);
  }
  ASSERT_EQ(polls.size(), 3u);
  for (std::size_t n = 1; n < polls.size(); ++n) {
    ASSERT_GT(polls[n - 1], 0u);
    EXPECT_GE(calls[polls[n]].start - calls[polls[n - 1] - 1].end, 2.0) << "poll " << n;
  }
  EXPECT_TRUE(artifactWritten());
  EXPECT_EQ(lock(), "(nil)");
}

// Containers that stay in a failing state for waitFailAfter fail their
// objects, all in the same poll, each with its report: the reason, the
// warning events about it and its pods, and the logs of the previous run of
// a container that restarted (none for one that never ran).
TEST_F(WaitTest, FailingContainersFailTheirObjectsAfterWaitFailAfter) {
  writeManifest("api.yaml", deploymentManifest("api"));
  writeManifest("web.yaml", deploymentManifest("web"));
  kubectl().answers("get-objects", {listJson({deploymentJson("api", 1, 0), deploymentJson("web", 1, 0)})});
  kubectl().answers("get-pods", {listJson({podJson("api-7d4b9-q1w", "api", kCrashLoop),
                                           podJson("web-7d4b9-x2x", "web", kImagePull)})});
  const std::string pullFailed = R"(Failed to pull image \"registry.example.com/web:nope\": not found)";
  kubectl().answers(
      "get-events",
      {listJson({eventJson("Pod", "web-7d4b9-x2x", "Warning", "Failed", pullFailed, 3, "2026-12-15T11:44:12Z"),
                 eventJson("Pod", "web-7d4b9-x2x", "Normal", "Pulling", "Pulling image", 1,
                           "2026-12-15T11:44:11Z"),
                 eventJson("Pod", "api-7d4b9-q1w", "Warning", "BackOff",
                           "Back-off restarting failed container api", 12, "2026-12-15T11:44:13Z"),
                 eventJson("ReplicaSet", "web-7d4b9", "Warning", "FailedCreate", "quota exceeded", 1,
                           "2026-12-15T11:44:09Z"),
                 eventJson("Pod", "unrelated-1", "Warning", "Failed", "not ours", 1,
                           "2026-12-15T11:44:14Z")})});
  kubectl().answers("logs-api-7d4b9-q1w", {"listening on :8080\npanic: DATABASE_URL is not set\n"});

  Outcome outcome = deploy();
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_THAT(
      fromWaiting(outcome),
      ElementsAre(
          "Waiting for 2 objects to become ready (timeout 5m)",
          "Not ready: Deployment.v1.apps/api (from ./k8s/api.yaml): container api in pod "
          "api-7d4b9-q1w: CrashLoopBackOff, exit code 1, restarted 4 times",
          "  Warning events:",
          "    Pod/api-7d4b9-q1w BackOff: Back-off restarting failed container api (12 times)",
          "  Last log lines of container api in pod api-7d4b9-q1w (previous run):",
          "    listening on :8080", "    panic: DATABASE_URL is not set",
          "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): container api in pod "
          "web-7d4b9-x2x: ImagePullBackOff: Back-off pulling image "
          "\"registry.example.com/web:nope\"",
          "  Warning events:", "    ReplicaSet/web-7d4b9 FailedCreate: quota exceeded",
          "    Pod/web-7d4b9-x2x Failed: Failed to pull image \"registry.example.com/web:nope\": "
          "not found (3 times)",
          "Rollout failed: Deployment.v1.apps/api, Deployment.v1.apps/web"));
  EXPECT_THAT(waitCalls(),
              ElementsAre(kGetWeb, kGetPods, kGetWeb, kGetPods, kGetEvents,
                          "-n dev logs api-7d4b9-q1w -c api --tail=20 --previous"));
  EXPECT_FALSE(artifactWritten());
  EXPECT_EQ(lock(), "(nil)");
}

// An object whose own status says it failed ends the wait at that poll, with
// no pods asked for when nothing selects them.
TEST_F(WaitTest, FailsAtOnceOnWhatTheStatusSays) {
  struct Case {
    std::string manifest;
    std::string answer;
    std::string notReady;
    std::string fatal;
    std::vector<std::string> calls;  // the wait's
  };
  const Case cases[] = {
      {deploymentManifest("web"),
       deploymentJson("web", 1, 0,
                      R"([{"type":"Progressing","status":"False","reason":"ProgressDeadlineExceeded",)"
                      R"("message":"ReplicaSet \"web-7d4b9\" has timed out progressing."}])"),
       "Not ready: Deployment.v1.apps/web (from ./k8s/app.yaml): ProgressDeadlineExceeded: "
       "ReplicaSet \"web-7d4b9\" has timed out progressing.",
       "Rollout failed: Deployment.v1.apps/web",
       {kGetWeb, kGetPods, kGetEvents}},
      {"apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: migrate\n",
       jobJson("migrate", R"("failed":4)",
               R"([{"type":"Failed","status":"True","reason":"BackoffLimitExceeded",)"
               R"("message":"Job has reached the specified backoff limit"}])"),
       "Not ready: Job.v1.batch/migrate (from ./k8s/app.yaml): BackoffLimitExceeded: Job has "
       "reached the specified backoff limit",
       "Rollout failed: Job.v1.batch/migrate",
       {"-n dev get Job.v1.batch -o json", kGetEvents}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fatal);
    TempDir records;
    KubectlStandIn kubectl(records.path());
    kubectl.addNamespace("dev");
    kubectl.script("get-objects", "stdout", listJson({c.answer}));
    kubectl.script("get-pods", "stdout", listJson({}));
    kubectl.script("get-events", "stdout", listJson({}));
    writeManifest("app.yaml", c.manifest);
    Outcome outcome = runQuorvane(deployment({"-wait"}, &kubectl));
    EXPECT_EQ(outcome.exitStatus, 1);
    auto messages = fromWaiting(outcome);
    ASSERT_EQ(messages.size(), 3u) << outcome.errors;
    EXPECT_EQ(messages[1], c.notReady);
    EXPECT_EQ(messages[2], c.fatal);
    EXPECT_THAT(callsAfterApplies(kubectl), ElementsAreArray(c.calls));
  }
}

// At the time-out, only what is not ready is reported, each "timed out" with
// what it still lacks; an object missing from kubectl's List (kubectl then
// fails, yet the List counts) is "not found". While waiting, the progress is
// logged every 10 seconds.
TEST_F(WaitTest, TimesOutNamingOnlyWhatIsNotReady) {
  writeConfig("waitTimeout: 18s\nwaitFailAfter: 1s\n");
  writeManifest("a.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n");
  writeManifest("b.yaml", deploymentManifest("web"));
  writeManifest("c.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: extra\n");
  // The ConfigMap extra is not among the ConfigMaps listed.
  kubectl().script("get-objects", "stdout",
                   listJson({configMapJson("settings"), deploymentJson("web", 1, 0)}));
  // The failing state of a container lasts only one poll at a time.
  kubectl().answers("get-pods", {listJson({podJson("web-7d4b9-x2x", "web", kImagePull)}),
                                 listJson({podJson("web-7d4b9-x2x", "web", kCreating)})});
  kubectl().answers("get-events", {listJson({eventJson("Pod", "web-7d4b9-x2x", "Warning", "FailedScheduling",
                                                       "0/3 nodes are available", 2, "2026-12-15T11:44:12Z")})});

  Outcome outcome = deploy();
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_THAT(
      fromWaiting(outcome),
      ElementsAre("Waiting for 3 objects to become ready (timeout 18s)", "Ready: ConfigMap/settings",
                  "Still waiting for: Deployment.v1.apps/web (1 of 2 updated, 0 available, 1 old "
                  "replica pending termination), ConfigMap/extra (not found)",
                  "Not ready: Deployment.v1.apps/web (from ./k8s/b.yaml): timed out: 1 of 2 "
                  "updated, 0 available, 1 old replica pending termination",
                  "  Warning events:",
                  "    Pod/web-7d4b9-x2x FailedScheduling: 0/3 nodes are available (2 times)",
                  "Not ready: ConfigMap/extra (from ./k8s/c.yaml): timed out: not found",
                  "Rollout timed out after 18s: Deployment.v1.apps/web, ConfigMap/extra"));
  auto calls = waitCalls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "-n dev get ConfigMap,Deployment.v1.apps -o json");
  EXPECT_EQ(calls[2], "-n dev get Deployment.v1.apps,ConfigMap -o json");
  EXPECT_EQ(calls.back(), kGetEvents);
  EXPECT_FALSE(artifactWritten());
}

// Answers that cannot be read end the run after three polls in a row; one
// readable answer in between starts the count over.
TEST_F(WaitTest, StatusThatCannotBeReadThreePollsInARow) {
  writeManifest("web.yaml", deploymentManifest("web"));
  kubectl().script("get-objects", "status", "1");
  kubectl().script("get-objects", "stderr",
                   "error: You must be logged in to the server (Unauthorized)\n");
  kubectl().script("get-objects", "status", "0", 2);
  kubectl().script("get-objects", "stdout", listJson({deploymentJson("web", 1, 0)}), 2);
  kubectl().script("get-objects", "stdout", "not json", 4);
  kubectl().script("get-objects", "status", "0", 4);
  kubectl().answers("get-pods", {listJson({})});

  Outcome outcome = deploy();
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_THAT(fromWaiting(outcome),
              ElementsAre("Waiting for 1 object to become ready (timeout 5m)",
                          "Rollout failed: cannot read the status: exit status 1: error: You must "
                          "be logged in to the server (Unauthorized)"));
  // Polls 1 (unreadable), 2 (read), 3, 4, 5 (unreadable: kubectl failed, then
  // not JSON, then failed again: the last one's reason is shown).
  EXPECT_THAT(waitCalls(), ElementsAre(kGetWeb, kGetWeb, kGetPods, kGetWeb, kGetWeb, kGetWeb));
  EXPECT_FALSE(artifactWritten());
}

// A repository's object names the repository, commit and file it came from;
// the deployed commit stays recorded though the rollout failed. A later run
// where the repository is pinned applies nothing of it, and waits only for
// the local objects.
TEST_F(WaitTest, ARepositorysObjectIsReportedWithItsUriAndCommit) {
  SourceRepo repository(world().repos().string(), "shop-api");
  std::string commit = repository.commit({{"k8s/deployment.yaml", deploymentManifest("shop-api")}});
  const std::string uri = world().http().url("shop-api.git");
  writeConfig("waitFailAfter: 1s\nrepositories:\n- name: shop-api\n  uri: " + uri + "\n");
  writeManifest("settings.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n");
  kubectl().script("get-objects", "stdout",
                   listJson({configMapJson("settings"),
                             deploymentJson("shop-api", 1, 0,
                                            R"([{"type":"Progressing","status":"False",)"
                                            R"("reason":"ProgressDeadlineExceeded","message":"too slow"}])")}),
                   1);
  kubectl().script("get-objects", "stdout", listJson({configMapJson("settings")}));
  kubectl().script("get-pods", "stdout", listJson({}));
  kubectl().script("get-events", "stdout", listJson({}));

  Outcome failed = deploy();
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_THAT(fromWaiting(failed),
              ElementsAre("Waiting for 2 objects to become ready (timeout 5m)",
                          "Ready: ConfigMap/settings",
                          "Not ready: Deployment.v1.apps/shop-api (from " + uri + " " + commit +
                              " deployment.yaml): ProgressDeadlineExceeded: too slow",
                          "Rollout failed: Deployment.v1.apps/shop-api"));
  auto recorded = world().redis().command({"get", "quorvane/dev/" + uri});
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, commit);

  std::size_t before = kubectl().calls().size();
  Outcome again = deploy();
  EXPECT_EQ(again.exitStatus, 0) << again.errors;
  auto lines = kubectl().commandLines();
  ASSERT_EQ(lines.size(), before + 3);  // get namespace, the local apply, one poll
  EXPECT_EQ(lines.back(), "-n dev get ConfigMap -o json");
  EXPECT_EQ(fromWaiting(again).front(), "Waiting for 1 object to become ready (timeout 5m)");
}

// A stop request or a lost lock ends the wait as it ends any other step; the
// lock is released and nothing more happens.
TEST_F(WaitTest, SigtermDuringTheWaitStopsTheRun) {
  writeManifest("web.yaml", deploymentManifest("web"));
  kubectl().script("get-objects", "stdout", listJson({deploymentJson("web", 1, 0)}));
  kubectl().answers("get-pods", {listJson({})});
  auto running = startQuorvane(deployment({"-wait"}));
  ASSERT_TRUE(eventually([&] {
    auto calls = kubectl().calls();
    return calls.size() >= 4 && calls[3].end > 0;
  }));
  auto signalled = std::chrono::steady_clock::now();
  running->signal(SIGTERM);
  Outcome outcome = running->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);  // not the wait's 5 minutes
  EXPECT_EQ(outcome.exitStatus, 1);
  auto messages = fromWaiting(outcome);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Stopped by signal: terminated");
  EXPECT_EQ(lock(), "(nil)");
  EXPECT_FALSE(artifactWritten());
  for (const std::string& line : waitCalls()) EXPECT_THAT(line, StartsWith("-n dev get "));
}

TEST_F(WaitTest, LosingTheLockDuringTheWaitStopsTheRun) {
  writeManifest("web.yaml", deploymentManifest("web"));
  kubectl().script("get-objects", "stdout", listJson({deploymentJson("web", 1, 0)}));
  kubectl().script("get-objects", "run",
                   "redis-cli -p " + std::to_string(world().redis().port()) +
                       " del quorvane-lock/dev >/dev/null",
                   1);
  kubectl().answers("get-pods", {listJson({})});
  Outcome outcome = deploy();
  EXPECT_EQ(outcome.exitStatus, 1);
  auto messages = fromWaiting(outcome);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Lost the deployment lock of dev: the lease expired");
  EXPECT_FALSE(artifactWritten());
}

// Without -wait, and in a dry run, the run is what it was: not one kubectl
// call more, not one log line more.
TEST_F(WaitTest, NoWaitWithoutTheOptionOrInADryRun) {
  writeManifest("web.yaml", deploymentManifest("web"));
  writeManifest("zz-broken.yaml", "a: b: c\n");
  kubectl().script("get-objects", "stdout", listJson({deploymentJson("web", 2, 2)}));
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{}, {"get namespace dev", "-n dev apply -f", "-n dev apply -f"}},
      {{"-dry-run", "-wait"}, {"get namespace dev", "-n dev diff -f", "-n dev diff -f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    fs::remove_all(kubectl().directory() / "calls");
    Outcome outcome = deploy(c.options);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
    std::vector<std::string> lines;
    for (const std::string& line : kubectl().commandLines()) {
      std::size_t file = line.find(" -f ");
      lines.push_back(file == std::string::npos ? line : line.substr(0, file + 3));
    }
    EXPECT_THAT(lines, ElementsAreArray(c.calls));
    for (const std::string& message : outcome.logMessages()) {
      EXPECT_THAT(message, ::testing::Not(MatchesRegex("(Waiting|Ready|Not waiting|All ).*")));
    }
  }
}

// Invalid durations are configuration errors, with or without -wait, before
// anything is done to the cluster.
TEST_F(WaitTest, InvalidDurationsStopTheRunBeforeKubectl) {
  writeManifest("web.yaml", deploymentManifest("web"));
  struct Case {
    std::string config;
    std::string fatal;
  };
  const Case cases[] = {
      {"waitTimeout: 5\n",
       "Invalid waitTimeout \"5\": missing unit in duration \"5\"; write it as \"90s\", "
       "\"5m\" or \"1h30m\""},
      {"waitFailAfter: -1s\n",
       "Invalid waitFailAfter \"-1s\": it must not be negative; write it as \"30s\", \"1m\" or "
       "\"1m30s\""},
  };
  for (const Case& c : cases) {
    writeConfig(c.config);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-wait"}, std::vector<std::string>{}}) {
      Outcome outcome = deploy(options);
      EXPECT_EQ(outcome.exitStatus, 1);
      EXPECT_THAT(outcome.logMessages(), ElementsAre(c.fatal));
      EXPECT_THAT(kubectl().calls(), IsEmpty());
      EXPECT_EQ(lock(), "(nil)");
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
