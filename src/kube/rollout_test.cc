#include "kube/rollout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

#include "world/kube_answers.h"
#include "world/kubectl_standin.h"
#include "world/log.h"

namespace quorvane {
namespace {

using testing::deploymentJson;
using testing::kCrashLoop;
using testing::kImagePull;
using testing::KubectlOnPath;
using testing::kRunning;
using testing::listJson;
using testing::logLinesOf;
using testing::podJson;

using std::chrono::milliseconds;

// The calls of the stand-in whose command line holds `part`.
int callsOf(const KubectlOnPath& kubectl, std::string_view part) {
  int count = 0;
  // The comparison adds 1 or 0, so a call counts once however often the part occurs in it.
  for (const std::string& call : kubectl->commandLines()) count += call.find(part) != std::string::npos;
  return count;
}

// Three events of which one may be reported for web: the second is not a warning, and the third is
// about a pod that does not belong to the Deployment.
const std::string kEvents = listJson({
    R"({"involvedObject":{"kind":"Pod","name":"web-7d4b9-x2x"},"type":"Warning","reason":"Failed",)"
    R"("message":"Failed to pull image","count":3,"lastTimestamp":"2026-12-15T11:44:10Z"})",
    R"({"involvedObject":{"kind":"Pod","name":"web-7d4b9-x2x"},"type":"Normal","reason":"Pulling",)"
    R"("lastTimestamp":"2026-12-15T11:44:11Z"})",
    R"({"involvedObject":{"kind":"Pod","name":"api-1"},"type":"Warning","reason":"Unrelated"})",
});

// The namespace comes last here so that it can be left out, but before the name in the struct;
// mind the order when adding a field. An empty namespace stands for the one of the request.
RolloutObject object(const std::string& apiVersion, const std::string& kind, const std::string& name,
                     const std::string& source, const std::string& namespaceName = "") {
  return {{apiVersion, kind, namespaceName, name}, source};
}

// What a wait returned, and what it logged.
struct Waited {
  Result<void> result;
  std::vector<std::string> log;  // without the time prefix
};

// A request for namespace shop. With the default failAfter of 0 a failing container ends the wait
// at first sight, so tests of the failure report finish quickly; the 20 s timeout is then only a
// limit that should not be reached.
RolloutRequest request(std::vector<RolloutObject> objects, milliseconds timeout = milliseconds(20000),
                       milliseconds failAfter = milliseconds(0)) {
  RolloutRequest wanted;
  wanted.namespaceName = "shop";
  wanted.objects = std::move(objects);
  wanted.settings.timeout = timeout;
  // Messages quote this text and not the duration, which is why the expected lines say "20000ms".
  wanted.settings.timeoutText = std::to_string(timeout.count()) + "ms";
  wanted.settings.failAfter = failAfter;
  // The 40 ms step fits several polls into a short test. The report interval of 100 s exceeds the
  // timeouts used here, so no "Still waiting" line comes between the expected ones; a test that
  // wants such lines lowers reportEvery.
  wanted.timing = {milliseconds(40), milliseconds(100000)};
  return wanted;
}

// Runs the wait inside the log capture and keeps its result, so that both can be checked
// afterwards.
Waited wait(const RolloutRequest& wanted) {
  Waited outcome;
  outcome.log = logLinesOf([&] { outcome.result = waitForRollout(wanted); });
  return outcome;
}

using Lines = std::vector<std::string>;

// Follows a rollout from 0 updated replicas to done and checks that each poll asks for less. Four
// objects are handed in but two are waited for: "elsewhere" is in another namespace, and the
// second web is the same object as the first.
TEST(WaitForRollout, ReadyAfterThreePollsAsksOnlyForWhatIsNotReady) {
  KubectlOnPath kubectl;
  const std::string configMap = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"settings"}})";
  // The two numbers are the updated and the available replicas out of 2 wanted, so 0/0 and 1/0
  // still wait and 2/2 is ready.
  kubectl->answer("get-objects", 1, listJson({deploymentJson("web", 0, 0), configMap}));
  kubectl->answer("get-objects", 2, listJson({deploymentJson("web", 1, 0)}));
  kubectl->answer("get-objects", 0, deploymentJson("web", 2, 2));  // one name: a bare object
  kubectl->answer("get-pods", 0, listJson({podJson("web-7d4b9-x2x", "web", kRunning)}));

  Waited outcome = wait(request({
      object("apps/v1", "Deployment", "web", "./k8s/web.yaml"),
      object("v1", "ConfigMap", "settings", "./k8s/settings.yaml", "shop"),
      object("v1", "ConfigMap", "elsewhere", "./k8s/other.yaml", "other"),
      object("apps/v1", "Deployment", "web", "./k8s/web-again.yaml"),
  }));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
  ASSERT_EQ(outcome.log.size(), 4u);
  EXPECT_EQ(outcome.log[0], "Waiting for 2 objects to become ready (timeout 20000ms)");
  EXPECT_EQ(outcome.log[1], "Ready: ConfigMap/settings");
  EXPECT_EQ(outcome.log[2], "Ready: Deployment.v1.apps/web");
  // The elapsed time at the end of the line varies, so only its beginning is compared.
  EXPECT_TRUE(outcome.log[3].starts_with("All 2 objects ready in ")) << outcome.log[3];
  // ConfigMap drops out of the query once it was ready. Pods are read after the first two polls,
  // while web is waiting, but not after the third, which finds it ready.
  EXPECT_EQ(kubectl->commandLines(), (Lines{"-n shop get Deployment.v1.apps,ConfigMap -o json",
                                            "-n shop get pods -o json",
                                            "-n shop get Deployment.v1.apps -o json",
                                            "-n shop get pods -o json",
                                            "-n shop get Deployment.v1.apps -o json"}));
}

// An image that cannot be pulled may recover, so it has to persist for failAfter, here 150 ms,
// before it ends the wait. The pod api-1 has the same trouble but is not selected by web, and so
// must not appear in the report.
TEST(WaitForRollout, ImagePullBackOffFailsOnlyAfterFailAfterWithEventsAndNoLogs) {
  KubectlOnPath kubectl;
  kubectl->answer("get-objects", 0, listJson({deploymentJson("web", 1, 0)}));
  kubectl->answer("get-pods", 0,
                  listJson({podJson("web-7d4b9-x2x", "web", kImagePull), podJson("api-1", "api", kImagePull)}));
  kubectl->answer("get-events", 0, kEvents);

  Waited outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml")},
                                 milliseconds(20000), milliseconds(150)));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message, "Rollout failed: Deployment.v1.apps/web");
  EXPECT_GE(callsOf(kubectl, "get Deployment"), 2);  // not at first sight
  // A container whose image was not pulled has not run, so there are no logs to ask for.
  EXPECT_EQ(callsOf(kubectl, " logs "), 0);
  EXPECT_EQ(callsOf(kubectl, "get events"), 1);
  EXPECT_EQ(outcome.log, (Lines{
      "Waiting for 1 object to become ready (timeout 20000ms)",
      "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): container api in pod web-7d4b9-x2x: "
      "ImagePullBackOff: Back-off pulling image \"registry.example.com/web:nope\"",
      "  Warning events:",
      "    Pod/web-7d4b9-x2x Failed: Failed to pull image (3 times)",
  }));
}

// A container in a crash loop is waiting to be restarted, so the useful output is that of the run
// before, hence --previous.
TEST(WaitForRollout, CrashLoopBackOffShowsThePreviousRunsLogs) {
  KubectlOnPath kubectl;
  kubectl->answer("get-objects", 0, listJson({deploymentJson("web", 2, 0)}));
  kubectl->answer("get-pods", 0, listJson({podJson("web-7d4b9-x2x", "web", kCrashLoop)}));
  kubectl->answer("get-events", 0, listJson({}));
  // The carriage return must not reach the log, and the final line break must not produce an empty
  // line.
  kubectl->answer("logs", 0, "starting\r\npanic: no DATABASE_URL\n");

  // A source may hold spaces, as this one of a URL, a commit and a path does; it is logged
  // unchanged.
  const std::string source =
      "https://git.example.com/shop/api.git 237e3cc5fae57a6c50b92d6be4eb07f4e3695410 web.yaml";
  Waited outcome = wait(request({object("apps/v1", "Deployment", "web", source)}));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message, "Rollout failed: Deployment.v1.apps/web");
  EXPECT_EQ(outcome.log, (Lines{
      "Waiting for 1 object to become ready (timeout 20000ms)",
      "Not ready: Deployment.v1.apps/web (from " + source + "): container api in pod "
      "web-7d4b9-x2x: CrashLoopBackOff, exit code 1, restarted 4 times",
      "  Last log lines of container api in pod web-7d4b9-x2x (previous run):",
      "    starting",
      "    panic: no DATABASE_URL",
  }));
  // Being the last call also shows that the logs are fetched after the events. The empty event
  // list leaves no "Warning events:" heading behind.
  EXPECT_EQ(kubectl->commandLines().back(), "-n shop logs web-7d4b9-x2x -c api --tail=20 --previous");
}

// Seven failing pods, of which five have their logs read: the cap keeps a large workload from
// flooding the log and from causing one kubectl call per pod.
TEST(WaitForRollout, LogsOfAtMostFiveFailingContainersPerObject) {
  KubectlOnPath kubectl;
  kubectl->answer("get-objects", 0, listJson({deploymentJson("web", 2, 0)}));
  std::vector<std::string> pods;
  for (int i = 1; i <= 7; ++i) pods.push_back(podJson("web-" + std::to_string(i), "web", kCrashLoop));
  kubectl->answer("get-pods", 0, listJson(pods));
  kubectl->answer("get-events", 0, listJson({}));
  kubectl->answer("logs", 0, "panic\n");

  Waited outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml")}));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(callsOf(kubectl, " logs "), 5);
  // The pods are taken in the order of the answer, so web-5 is the last one read.
  EXPECT_EQ(kubectl->commandLines().back(), "-n shop logs web-5 -c api --tail=20 --previous");
  // 7 failing containers less 5 shown leaves 2, and the reader is told so.
  EXPECT_EQ(outcome.log.back(), "  Logs of 2 more failing containers not shown");
  // The headline names the first failing container alone; the others show through their logs.
  EXPECT_EQ(outcome.log[1], "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): container "
                            "api in pod web-1: CrashLoopBackOff, exit code 1, restarted 4 times");
}

// Two objects fail in the same poll and one succeeds. The wait must judge the whole answer before
// it stops, or the second failure would go unreported.
TEST(WaitForRollout, EveryObjectFailedInOnePollIsReportedInOrder) {
  KubectlOnPath kubectl;
  const std::string deadline =
      R"([{"type":"Progressing","status":"False","reason":"ProgressDeadlineExceeded",)"
      R"("message":"ReplicaSet \"web-7d4b9\" has timed out progressing."}])";
  const std::string jobs[] = {
      R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"seed"},)"
      R"("status":{"succeeded":1,"conditions":[{"type":"Complete","status":"True"}]}})",
      R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"migrate"},"status":{"failed":2,)"
      R"("conditions":[{"type":"Failed","status":"True","reason":"BackoffLimitExceeded",)"
      R"("message":"Job has reached the specified backoff limit"}]}})"};
  // The answer lists migrate first, while the request starts with web; the expected order below is
  // that of the request.
  kubectl->answer("get-objects", 0, listJson({jobs[1], jobs[0], deploymentJson("web", 1, 1, deadline)}));
  kubectl->answer("get-pods", 0, listJson({}));
  // The output is not JSON either, but the exit status and the error text are what gets reported.
  // Failing to read the events must not replace the reason for which the rollout failed.
  kubectl->answer("get-events", 0, "not json", 1, "error: the server is gone");

  Waited outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml"),
                                  object("batch/v1", "Job", "seed", "./k8s/jobs.yaml"),
                                  object("batch/v1", "Job", "migrate", "./k8s/jobs.yaml")}));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message,
            "Rollout failed: Deployment.v1.apps/web, Job.v1.batch/migrate");
  // Success is logged before the failures although seed stands between them in the request. The
  // event error is repeated under each failed object.
  EXPECT_EQ(outcome.log, (Lines{
      "Waiting for 3 objects to become ready (timeout 20000ms)",
      "Ready: Job.v1.batch/seed",
      "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): ProgressDeadlineExceeded: "
      "ReplicaSet \"web-7d4b9\" has timed out progressing.",
      "  Cannot read the events: exit status 1: error: the server is gone",
      "Not ready: Job.v1.batch/migrate (from ./k8s/jobs.yaml): BackoffLimitExceeded: Job has "
      "reached the specified backoff limit",
      "  Cannot read the events: exit status 1: error: the server is gone",
  }));
  // The events are read once and the outcome shared by both reports, even when it is an error.
  EXPECT_EQ(callsOf(kubectl, "get events"), 1);
}

// Lets the wait run into its timeout with one object ready, one half way and one missing.
// failAfter is 60 s, far beyond the 3 s timeout, so the crash loop cannot end the wait first.
TEST(WaitForRollout, TimeOutNamesOnlyWhatIsNotReadyAndAMissingObjectIsNotFound) {
  KubectlOnPath kubectl;
  // kubectl fails when a name is missing, yet lists the others.
  kubectl->answer("get-objects", 0, listJson({deploymentJson("web", 1, 0)}), 1,
                  "Error from server (NotFound): deployments.apps \"api\" not found");
  kubectl->answer("get-pods", 0, listJson({podJson("web-7d4b9-x2x", "web", kCrashLoop)}));
  kubectl->answer("get-events", 0, listJson({}));
  RolloutRequest wanted = request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml"),
                                   object("apps/v1", "Deployment", "api", "./k8s/api.yaml"),
                                   object("v1", "Service", "web", "./k8s/web.yaml")},
                                  milliseconds(3000), milliseconds(60000));
  wanted.timing.reportEvery = milliseconds(100);
  // The first poll finds the Service too. It exits with status 1 and yet its List must be used, or
  // Service/web would not become ready; later answers no longer contain it.
  kubectl->answer("get-objects", 1, listJson({deploymentJson("web", 1, 0),
      R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web"}})"}), 1);

  Waited outcome = wait(wanted);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message,
            "Rollout timed out after 3000ms: Deployment.v1.apps/web, Deployment.v1.apps/api");
  // Six lines at the least: the opening, the ready Service, one interim report and the three lines
  // of the final report.
  ASSERT_GE(outcome.log.size(), 6u);
  EXPECT_EQ(outcome.log[1], "Ready: Service/web");
  EXPECT_EQ(outcome.log[2], "Still waiting for: Deployment.v1.apps/web (1 of 2 updated, 0 "
                            "available, 1 old replica pending termination), "
                            "Deployment.v1.apps/api (not found)");
  // How many interim reports were logged depends on timing, so the final report is located from
  // the end.
  std::size_t report = outcome.log.size() - 3;
  // The reason given is the last verdict after "timed out:", not the crash loop, though the
  // container's logs are still looked for. The missing object has no pods and gets just its
  // headline.
  EXPECT_EQ(Lines(outcome.log.begin() + static_cast<long>(report), outcome.log.end()), (Lines{
      "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): timed out: 1 of 2 updated, 0 "
      "available, 1 old replica pending termination",
      "  No log lines from container api in pod web-7d4b9-x2x (previous run)",
      "Not ready: Deployment.v1.apps/api (from ./k8s/api.yaml): timed out: not found",
  }));
}

// A failed exit without any List must still count as a readable poll when each error is a
// NotFound: an object may be created a little later.
TEST(WaitForRollout, NothingButNotFoundErrorsIsAnEmptyListNotAFailedPoll) {
  KubectlOnPath kubectl;
  // With every name missing, kubectl prints no List, only its errors.
  kubectl->answer("get-objects", 0, "", 1,
                  "Error from server (NotFound): deployments.apps \"web\" not found\n");
  kubectl->answer("get-events", 0, listJson({}));
  Waited outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml")},
                                 milliseconds(3000)));
  ASSERT_FALSE(outcome.result.has_value());
  // Three unreadable polls in a row would have ended the wait with "cannot read the status";
  // reaching the timeout after at least three polls proves that these did not count as such.
  EXPECT_EQ(outcome.result.error().message, "Rollout timed out after 3000ms: Deployment.v1.apps/web");
  EXPECT_EQ(outcome.log.back(),
            "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): timed out: not found");
  EXPECT_GE(callsOf(kubectl, "get Deployment"), 3);
  // No Deployment was found, so there is no selector to match pods with and no reason to list
  // them.
  EXPECT_EQ(callsOf(kubectl, "get pods"), 0);
}

// One unknown type makes kubectl refuse the whole query, which would hide the Deployment as well.
// The type is therefore left out and the rest asked again within the same poll, as happens while a
// custom resource definition is still being registered.
TEST(WaitForRollout, ATypeNotServedYetIsNotFoundAndTheOthersAreRead) {
  KubectlOnPath kubectl;
  const std::string unserved = "error: the server doesn't have a resource type \"Widget\"\n";
  const std::string widget = R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w"}})";
  // The first poll: refused for the custom resource, then the Deployment
  // alone; the second finds the custom resource served.
  kubectl->answer("get-objects", 1, "", 1, unserved);
  // Answers are numbered by call, not by poll: the first two calls both belong to the first poll.
  kubectl->answer("get-objects", 2, listJson({deploymentJson("web", 2, 2)}));
  kubectl->answer("get-objects", 0, listJson({widget}));

  Waited outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml"),
                                 object("example.com/v1", "Widget", "w", "./k8s/w.yaml")}));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
  EXPECT_EQ(outcome.log[1], "Ready: Deployment.v1.apps/web");
  EXPECT_EQ(outcome.log[2], "Ready: Widget.v1.example.com/w");
  // The third call asks for Widget again, so a type once refused is retried on the next poll; web
  // is ready by then and no longer asked for.
  EXPECT_EQ(kubectl->commandLines(), (Lines{"-n shop get Deployment.v1.apps,Widget.v1.example.com -o json",
                                            "-n shop get Deployment.v1.apps -o json",
                                            "-n shop get Widget.v1.example.com -o json"}));
}

// A single failed poll may be a passing trouble, so the wait gives up only after three in a row,
// and a readable one starts the count anew.
TEST(WaitForRollout, ThreeUnreadablePollsInARowStopTheWait) {
  KubectlOnPath kubectl;
  const std::string unauthorized = "error: You must be logged in to the server (Unauthorized)\n";
  // Two failures, a readable poll, then failures for good: only a run of
  // three counts.
  kubectl->answer("get-objects", 1, "", 1, unauthorized);
  // Here kubectl succeeds but its JSON is cut off: output that cannot be parsed counts just like a
  // failed call.
  kubectl->answer("get-objects", 2, "{\"kind\":", 0);
  kubectl->answer("get-objects", 3, listJson({deploymentJson("web", 0, 0)}));
  kubectl->answer("get-pods", 1, listJson({}));
  kubectl->answer("get-pods", 0, "[]");
  kubectl->answer("get-objects", 0, "", 1, unauthorized);

  Waited outcome = wait(request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml")}));
  ASSERT_FALSE(outcome.result.has_value());
  // The message ends without the line break that kubectl prints, hence the text less its last
  // character.
  EXPECT_EQ(outcome.result.error().message,
            "Rollout failed: cannot read the status: exit status 1: " + unauthorized.substr(0, unauthorized.size() - 1));
  // 2 failures, 1 readable poll and 3 more failures make 6. Without the reset the wait would have
  // stopped at the fourth.
  EXPECT_EQ(callsOf(kubectl, "get Deployment"), 6);
  // Only the opening line: unreadable polls log nothing, and no object is reported as failed,
  // since its state is unknown.
  EXPECT_EQ(outcome.log.size(), 1u);
}

// The checkpoint is called repeatedly during the wait and can end it. web stays at 0 of 2, so
// nothing else would stop the wait before its timeout.
TEST(WaitForRollout, ACheckpointErrorEndsTheWait) {
  KubectlOnPath kubectl;
  kubectl->answer("get-objects", 0, listJson({deploymentJson("web", 0, 0)}));
  kubectl->answer("get-pods", 0, listJson({}));
  RolloutRequest wanted = request({object("apps/v1", "Deployment", "web", "./k8s/web.yaml")});
  int calls = 0;
  wanted.checkpoint = [&calls]() -> Result<void> {
    if (++calls == 5) return fail("Lost the deployment lock of shop: the lease expired");
    return {};
  };
  Waited outcome = wait(wanted);
  ASSERT_FALSE(outcome.result.has_value());
  // The error is passed on word for word, without "Rollout failed", because the rollout itself was
  // not judged.
  EXPECT_EQ(outcome.result.error().message, "Lost the deployment lock of shop: the lease expired");
  // After the error the checkpoint is not called again.
  EXPECT_EQ(calls, 5);
}

// The one object is in another namespace and is dropped, which leaves an empty list: success at
// once, with no log line and no kubectl call.
TEST(WaitForRollout, NothingToWaitForAsksNothing) {
  KubectlOnPath kubectl;
  Waited outcome = wait(request({object("v1", "ConfigMap", "x", "./k8s/x.yaml", "other")}));
  EXPECT_TRUE(outcome.result.has_value());
  EXPECT_TRUE(outcome.log.empty());
  EXPECT_TRUE(kubectl->commandLines().empty());
}

TEST(WaitSettings, DefaultsDurationsAndConfigurationErrors) {
  // An empty text and "<no value>", which Go templates print for a missing key, both mean unset
  // and give the default.
  auto defaults = parseWaitSettings("", "<no value>");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->timeout, milliseconds(300000));
  EXPECT_EQ(defaults->timeoutText, "5m");
  EXPECT_EQ(defaults->failAfter, milliseconds(30000));
  EXPECT_EQ(defaults->failAfterText, "30s");

  auto configured = parseWaitSettings("1h30m", "1.5s");
  ASSERT_TRUE(configured.has_value());
  // 1h30m is 90 minutes of 60000 ms each; the text keeps the spelling of the configuration for
  // later messages.
  EXPECT_EQ(configured->timeout, milliseconds(5400000));
  EXPECT_EQ(configured->timeoutText, "1h30m");
  EXPECT_EQ(configured->failAfter, milliseconds(1500));

  // A bare number is refused instead of being taken for seconds. The message names the setting,
  // quotes the value and shows valid forms.
  EXPECT_EQ(parseWaitSettings("5", "").error().message,
            "Invalid waitTimeout \"5\": missing unit in duration \"5\"; write it as \"90s\", "
            "\"5m\" or \"1h30m\"");
  EXPECT_EQ(parseWaitSettings("5m", "-1s").error().message,
            "Invalid waitFailAfter \"-1s\": it must not be negative; write it as \"30s\", \"1m\" "
            "or \"1m30s\"");
}

// Objects are appended to the caller's list, so a broken file must leave those of earlier files in
// place and be mentioned in the log rather than stop the deployment.
TEST(CollectRolloutObjects, AFileThatIsNotYamlAddsNothingAndSaysSo) {
  // The process id keeps test runs that go on at the same time from writing to one another's file.
  std::string path = ::testing::TempDir() + "rollout_objects_" + std::to_string(::getpid());
  std::vector<RolloutObject> objects;
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the file is read.
  std::ofstream(path) << "kind: Deployment\nmetadata:\n  name: web\n";
  collectRolloutObjects(path, "./k8s/web.yaml", objects);
  std::ofstream(path) << "kind: [unclosed\n";
  ::testing::internal::CaptureStderr();
  collectRolloutObjects(path, "./k8s/broken.yaml", objects);
  std::string logged = ::testing::internal::GetCapturedStderr();
  // Removed before the assertions, since a failing ASSERT leaves the test at once.
  std::remove(path.c_str());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].source, "./k8s/web.yaml");
  EXPECT_EQ(objects[0].object.name, "web");
  // The search starts with a space because the message follows the prefix of the log line, and
  // stops before the line number, which is up to the YAML parser.
  EXPECT_NE(logged.find(" Not waiting for the objects of ./k8s/broken.yaml: yaml: line "),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace quorvane
