#include "kube/rollout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kube/rollout_test_support.h"

namespace quorvane {
namespace {

using testing::deployment;
using testing::kCrashLoop;
using testing::kImagePull;
using testing::kRunning;
using testing::list;
using testing::pod;

using std::chrono::milliseconds;

// A kubectl first on PATH that records its arguments, one call a line, and
// answers each kind of call (the object poll, "get pods", "get events",
// "logs") from recorded files: KIND.N for its N-th call, KIND.last for the
// later ones; FILE.status holds the exit status and FILE.err the standard
// error of an answer.
class KubectlStandIn {
 public:
  KubectlStandIn() {
    char pattern[] = "/tmp/rollout-kubectl-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    write("kubectl", R"(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/calls"
case "$*" in
  *" get pods -o json") kind=pods ;;
  *" get events -o json") kind=events ;;
  *" logs "*) kind=logs ;;
  *) kind=objects ;;
esac
n=$(( $(cat "$d/$kind.count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$d/$kind.count"
a="$d/$kind.$n"
[ -e "$a" ] || a="$d/$kind.last"
[ -e "$a.err" ] && cat "$a.err" >&2
[ -e "$a" ] && cat "$a"
exit $(cat "$a.status" 2>/dev/null || echo 0)
)");
    ::chmod((dir_ + "/kubectl").c_str(), 0755);
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_ + ":" + savedPath_).c_str(), 1);
  }
  ~KubectlStandIn() {
    ::setenv("PATH", savedPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // The answer to the `which`-th call ("1", "2", ..., "last") of a kind.
  void answer(const std::string& kind, const std::string& which, const std::string& output,
              int status = 0, const std::string& errors = "") {
    std::string file = kind + "." + which;
    write(file, output);
    if (status != 0) write(file + ".status", std::to_string(status));
    if (!errors.empty()) write(file + ".err", errors);
  }

  std::vector<std::string> calls() const {
    std::ifstream in(dir_ + "/calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  int callsOf(std::string_view part) const {
    int count = 0;
    for (const std::string& call : calls()) count += call.find(part) != std::string::npos;
    return count;
  }

 private:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string dir_;
  std::string savedPath_;
};

const std::string kEvents = list({
    R"({"involvedObject":{"kind":"Pod","name":"web-7d4b9-x2x"},"type":"Warning","reason":"Failed",)"
    R"("message":"Failed to pull image","count":3,"lastTimestamp":"2026-12-15T11:44:10Z"})",
    R"({"involvedObject":{"kind":"Pod","name":"web-7d4b9-x2x"},"type":"Normal","reason":"Pulling",)"
    R"("lastTimestamp":"2026-12-15T11:44:11Z"})",
    R"({"involvedObject":{"kind":"Pod","name":"api-1"},"type":"Warning","reason":"Unrelated"})",
});

RolloutObject object(const std::string& apiVersion, const std::string& kind, const std::string& name,
                     const std::string& source, const std::string& namespaceName = "") {
  return {{apiVersion, kind, namespaceName, name}, source};
}

struct Outcome {
  Result<void> result;
  std::vector<std::string> log;  // without the time prefix
};

RolloutRequest request(std::vector<RolloutObject> objects, milliseconds timeout = milliseconds(5000),
                       milliseconds failAfter = milliseconds(0)) {
  RolloutRequest wanted;
  wanted.namespaceName = "shop";
  wanted.objects = std::move(objects);
  wanted.settings.timeout = timeout;
  wanted.settings.timeoutText = std::to_string(timeout.count()) + "ms";
  wanted.settings.failAfter = failAfter;
  wanted.timing = {milliseconds(40), milliseconds(100000)};
  return wanted;
}

Outcome wait(const RolloutRequest& wanted) {
  ::testing::internal::CaptureStderr();
  Result<void> result = waitForRollout(wanted);
  std::istringstream text(::testing::internal::GetCapturedStderr());
  Outcome outcome{result, {}};
  for (std::string line; std::getline(text, line);) {
    outcome.log.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return outcome;
}

using Lines = std::vector<std::string>;

TEST(WaitForRollout, ReadyAfterThreePollsAsksOnlyForWhatIsNotReady) {
  KubectlStandIn kubectl;
  const std::string configMap = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"settings"}})";
  kubectl.answer("objects", "1", list({deployment("web", 0, 0), configMap}));
  kubectl.answer("objects", "2", list({deployment("web", 1, 0)}));
  kubectl.answer("objects", "last", deployment("web", 2, 2));  // one name: a bare object
  kubectl.answer("pods", "last", list({pod("web-7d4b9-x2x", "web", kRunning)}));

  Outcome outcome = wait(request({
      object("apps/v1", "Deployment", "web", "./k8s/web.yaml"),
      object("v1", "ConfigMap", "settings", "./k8s/settings.yaml", "shop"),
      object("v1", "ConfigMap", "elsewhere", "./k8s/other.yaml", "other"),
      object("apps/v1", "Deployment", "web", "./k8s/web-again.yaml"),
  }));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
  ASSERT_EQ(outcome.log.size(), 4u);
  EXPECT_EQ(outcome.log[0], "Waiting for 2 objects to become ready (timeout 5000ms)");
  EXPECT_EQ(outcome.log[1], "Ready: ConfigMap/settings");
  EXPECT_EQ(outcome.log[2], "Ready: Deployment.v1.apps/web");
  EXPECT_TRUE(outcome.log[3].starts_with("All 2 objects ready in ")) << outcome.log[3];
  EXPECT_EQ(kubectl.calls(), (Lines{"-n shop get Deployment.v1.apps,ConfigMap -o json",
                                    "-n shop get pods -o json",
                                    "-n shop get Deployment.v1.apps -o json",
                                    "-n shop get pods -o json",
                                    "-n shop get Deployment.v1.apps -o json"}));
}

TEST(WaitForRollout, ImagePullBackOffFailsOnlyAfterFailAfterWithEventsAndNoLogs) {
  KubectlStandIn kubectl;
  kubectl.answer("objects", "last", list({deployment("web", 1, 0)}));
  kubectl.answer("pods", "last", list({pod("web-7d4b9-x2x", "web", kImagePull), pod("api-1", "api", kImagePull)}));
  kubectl.answer("events", "last", kEvents);

  Outcome outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml")},
                                 milliseconds(5000), milliseconds(150)));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message, "Rollout failed: Deployment.v1.apps/web");
  EXPECT_GE(kubectl.callsOf("get Deployment"), 2);  // not at first sight
  EXPECT_EQ(kubectl.callsOf(" logs "), 0);
  EXPECT_EQ(kubectl.callsOf("get events"), 1);
  EXPECT_EQ(outcome.log, (Lines{
      "Waiting for 1 object to become ready (timeout 5000ms)",
      "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): container api in pod web-7d4b9-x2x: "
      "ImagePullBackOff: Back-off pulling image \"registry.example.com/web:nope\"",
      "  Warning events:",
      "    Pod/web-7d4b9-x2x Failed: Failed to pull image (3 times)",
  }));
}

TEST(WaitForRollout, CrashLoopBackOffShowsThePreviousRunsLogs) {
  KubectlStandIn kubectl;
  kubectl.answer("objects", "last", list({deployment("web", 2, 0)}));
  kubectl.answer("pods", "last", list({pod("web-7d4b9-x2x", "web", kCrashLoop)}));
  kubectl.answer("events", "last", list({}));
  kubectl.answer("logs", "last", "starting\r\npanic: no DATABASE_URL\n");

  const std::string source =
      "https://git.example.com/shop/api.git 237e3cc5fae57a6c50b92d6be4eb07f4e3695410 web.yaml";
  Outcome outcome = wait(request({object("apps/v1", "Deployment", "web", source)}));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message, "Rollout failed: Deployment.v1.apps/web");
  EXPECT_EQ(outcome.log, (Lines{
      "Waiting for 1 object to become ready (timeout 5000ms)",
      "Not ready: Deployment.v1.apps/web (from " + source + "): container api in pod "
      "web-7d4b9-x2x: CrashLoopBackOff, exit code 1, restarted 4 times",
      "  Last log lines of container api in pod web-7d4b9-x2x (previous run):",
      "    starting",
      "    panic: no DATABASE_URL",
  }));
  EXPECT_EQ(kubectl.calls().back(), "-n shop logs web-7d4b9-x2x -c api --tail=20 --previous");
}

TEST(WaitForRollout, LogsOfAtMostFiveFailingContainersPerObject) {
  KubectlStandIn kubectl;
  kubectl.answer("objects", "last", list({deployment("web", 2, 0)}));
  std::vector<std::string> pods;
  for (int i = 1; i <= 7; ++i) pods.push_back(pod("web-" + std::to_string(i), "web", kCrashLoop));
  kubectl.answer("pods", "last", list(pods));
  kubectl.answer("events", "last", list({}));
  kubectl.answer("logs", "last", "panic\n");

  Outcome outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml")}));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(kubectl.callsOf(" logs "), 5);
  EXPECT_EQ(kubectl.calls().back(), "-n shop logs web-5 -c api --tail=20 --previous");
  EXPECT_EQ(outcome.log.back(), "  Logs of 2 more failing containers not shown");
  EXPECT_EQ(outcome.log[1], "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): container "
                            "api in pod web-1: CrashLoopBackOff, exit code 1, restarted 4 times");
}

TEST(WaitForRollout, EveryObjectFailedInOnePollIsReportedInOrder) {
  KubectlStandIn kubectl;
  const std::string deadline =
      R"([{"type":"Progressing","status":"False","reason":"ProgressDeadlineExceeded",)"
      R"("message":"ReplicaSet \"web-7d4b9\" has timed out progressing."}])";
  const std::string jobs[] = {
      R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"seed"},)"
      R"("status":{"succeeded":1,"conditions":[{"type":"Complete","status":"True"}]}})",
      R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"migrate"},"status":{"failed":2,)"
      R"("conditions":[{"type":"Failed","status":"True","reason":"BackoffLimitExceeded",)"
      R"("message":"Job has reached the specified backoff limit"}]}})"};
  kubectl.answer("objects", "last", list({jobs[1], jobs[0], deployment("web", 1, 1, deadline)}));
  kubectl.answer("pods", "last", list({}));
  kubectl.answer("events", "last", "not json", 1, "error: the server is gone");

  Outcome outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml"),
                                  object("batch/v1", "Job", "seed", "./k8s/jobs.yaml"),
                                  object("batch/v1", "Job", "migrate", "./k8s/jobs.yaml")}));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message,
            "Rollout failed: Deployment.v1.apps/web, Job.v1.batch/migrate");
  EXPECT_EQ(outcome.log, (Lines{
      "Waiting for 3 objects to become ready (timeout 5000ms)",
      "Ready: Job.v1.batch/seed",
      "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): ProgressDeadlineExceeded: "
      "ReplicaSet \"web-7d4b9\" has timed out progressing.",
      "  Cannot read the events: exit status 1: error: the server is gone",
      "Not ready: Job.v1.batch/migrate (from ./k8s/jobs.yaml): BackoffLimitExceeded: Job has "
      "reached the specified backoff limit",
      "  Cannot read the events: exit status 1: error: the server is gone",
  }));
  EXPECT_EQ(kubectl.callsOf("get events"), 1);
}

TEST(WaitForRollout, TimeOutNamesOnlyWhatIsNotReadyAndAMissingObjectIsNotFound) {
  KubectlStandIn kubectl;
  // kubectl fails when a name is missing, yet lists the others.
  kubectl.answer("objects", "last", list({deployment("web", 1, 0)}), 1,
                 "Error from server (NotFound): deployments.apps \"api\" not found");
  kubectl.answer("pods", "last", list({pod("web-7d4b9-x2x", "web", kCrashLoop)}));
  kubectl.answer("events", "last", list({}));
  RolloutRequest wanted = request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml"),
                                   object("apps/v1", "Deployment", "api", "./k8s/api.yaml"),
                                   object("v1", "Service", "web", "./k8s/web.yaml")},
                                  milliseconds(1500), milliseconds(60000));
  wanted.timing.reportEvery = milliseconds(100);
  kubectl.answer("objects", "1", list({deployment("web", 1, 0),
      R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web"}})"}), 1);

  Outcome outcome = wait(wanted);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message,
            "Rollout timed out after 1500ms: Deployment.v1.apps/web, Deployment.v1.apps/api");
  ASSERT_GE(outcome.log.size(), 6u);
  EXPECT_EQ(outcome.log[1], "Ready: Service/web");
  EXPECT_EQ(outcome.log[2], "Still waiting for: Deployment.v1.apps/web (1 of 2 updated, 0 "
                            "available, 1 old replica pending termination), "
                            "Deployment.v1.apps/api (not found)");
  std::size_t report = outcome.log.size() - 3;
  EXPECT_EQ(Lines(outcome.log.begin() + static_cast<long>(report), outcome.log.end()), (Lines{
      "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): timed out: 1 of 2 updated, 0 "
      "available, 1 old replica pending termination",
      "  No log lines from container api in pod web-7d4b9-x2x (previous run)",
      "Not ready: Deployment.v1.apps/api (from ./k8s/api.yaml): timed out: not found",
  }));
}

TEST(WaitForRollout, NothingButNotFoundErrorsIsAnEmptyListNotAFailedPoll) {
  KubectlStandIn kubectl;
  // With every name missing, kubectl prints no List, only its errors.
  kubectl.answer("objects", "last", "", 1,
                 "Error from server (NotFound): deployments.apps \"web\" not found\n");
  kubectl.answer("events", "last", list({}));
  Outcome outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml")},
                                 milliseconds(400)));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message, "Rollout timed out after 400ms: Deployment.v1.apps/web");
  EXPECT_EQ(outcome.log.back(),
            "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): timed out: not found");
  EXPECT_GE(kubectl.callsOf("get Deployment"), 3);
  EXPECT_EQ(kubectl.callsOf("get pods"), 0);
}

TEST(WaitForRollout, ATypeNotServedYetIsNotFoundAndTheOthersAreRead) {
  KubectlStandIn kubectl;
  const std::string unserved = "error: the server doesn't have a resource type \"Widget\"\n";
  const std::string widget = R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w"}})";
  // The first poll: refused for the custom resource, then the Deployment
  // alone; the second finds the custom resource served.
  kubectl.answer("objects", "1", "", 1, unserved);
  kubectl.answer("objects", "2", list({deployment("web", 2, 2)}));
  kubectl.answer("objects", "last", list({widget}));

  Outcome outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml"),
                                  object("example.com/v1", "Widget", "w", "./k8s/w.yaml")}));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
  EXPECT_EQ(outcome.log[1], "Ready: Deployment.v1.apps/web");
  EXPECT_EQ(outcome.log[2], "Ready: Widget.v1.example.com/w");
  EXPECT_EQ(kubectl.calls(), (Lines{"-n shop get Deployment.v1.apps,Widget.v1.example.com -o json",
                                    "-n shop get Deployment.v1.apps -o json",
                                    "-n shop get Widget.v1.example.com -o json"}));
}

TEST(WaitForRollout, ThreeUnreadablePollsInARowStopTheWait) {
  KubectlStandIn kubectl;
  const std::string unauthorized = "error: You must be logged in to the server (Unauthorized)\n";
  // Two failures, a readable poll, then failures for good: only a run of
  // three counts.
  kubectl.answer("objects", "1", "", 1, unauthorized);
  kubectl.answer("objects", "2", "{\"kind\":", 0);
  kubectl.answer("objects", "3", list({deployment("web", 0, 0)}));
  kubectl.answer("pods", "1", list({}));
  kubectl.answer("pods", "last", "[]");
  kubectl.answer("objects", "last", "", 1, unauthorized);

  Outcome outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml")}));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message,
            "Rollout failed: cannot read the status: exit status 1: " + unauthorized.substr(0, unauthorized.size() - 1));
  EXPECT_EQ(kubectl.callsOf("get Deployment"), 6);
  EXPECT_EQ(outcome.log.size(), 1u);
}

TEST(WaitForRollout, ACheckpointErrorEndsTheWait) {
  KubectlStandIn kubectl;
  kubectl.answer("objects", "last", list({deployment("web", 0, 0)}));
  kubectl.answer("pods", "last", list({}));
  RolloutRequest wanted = request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml")});
  int calls = 0;
  wanted.checkpoint = [&calls]() -> Result<void> {
    if (++calls == 5) return fail("Lost the deployment lock of shop: the lease expired");
    return {};
  };
  Outcome outcome = wait(wanted);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message, "Lost the deployment lock of shop: the lease expired");
  EXPECT_EQ(calls, 5);
}

TEST(WaitForRollout, NothingToWaitForAsksNothing) {
  KubectlStandIn kubectl;
  Outcome outcome = wait(request({object("v1", "ConfigMap", "x", "./k8s/x.yaml", "other")}));
  EXPECT_TRUE(outcome.result.has_value());
  EXPECT_TRUE(outcome.log.empty());
  EXPECT_TRUE(kubectl.calls().empty());
}

TEST(WaitSettings, DefaultsDurationsAndConfigurationErrors) {
  auto defaults = parseWaitSettings("", "<no value>");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->timeout, milliseconds(300000));
  EXPECT_EQ(defaults->timeoutText, "5m");
  EXPECT_EQ(defaults->failAfter, milliseconds(30000));
  EXPECT_EQ(defaults->failAfterText, "30s");

  auto configured = parseWaitSettings("1h30m", "1.5s");
  ASSERT_TRUE(configured.has_value());
  EXPECT_EQ(configured->timeout, milliseconds(5400000));
  EXPECT_EQ(configured->timeoutText, "1h30m");
  EXPECT_EQ(configured->failAfter, milliseconds(1500));

  EXPECT_EQ(parseWaitSettings("5", "").error().message,
            "Invalid waitTimeout \"5\": missing unit in duration \"5\"; write it as \"90s\", "
            "\"5m\" or \"1h30m\"");
  EXPECT_EQ(parseWaitSettings("5m", "-1s").error().message,
            "Invalid waitFailAfter \"-1s\": it must not be negative; write it as \"30s\", \"1m\" "
            "or \"1m30s\"");
}

TEST(CollectRolloutObjects, AFileThatIsNotYamlAddsNothingAndSaysSo) {
  std::string path = ::testing::TempDir() + "rollout_objects_" + std::to_string(::getpid());
  std::vector<RolloutObject> objects;
  std::ofstream(path) << "kind: Deployment\nmetadata:\n  name: web\n";
  collectRolloutObjects(path, "./k8s/web.yaml", objects);
  std::ofstream(path) << "kind: [unclosed\n";
  ::testing::internal::CaptureStderr();
  collectRolloutObjects(path, "./k8s/broken.yaml", objects);
  std::string logged = ::testing::internal::GetCapturedStderr();
  std::remove(path.c_str());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].source, "./k8s/web.yaml");
  EXPECT_EQ(objects[0].object.name, "web");
  EXPECT_NE(logged.find(" Not waiting for the objects of ./k8s/broken.yaml: yaml: line "),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace quorvane
