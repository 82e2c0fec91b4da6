// Runs of the built binary with -state kubernetes that meet each other, as
// the runs with Redis do in locks_test.cc: the deployment lock of a
// namespace as a Lease in it, the lock of a shared work directory, runs
// stopped while they apply, and a holder killed with SIGKILL. Through the
// real kubectl against the test world's API server, whose rules hold
// kubectl's requests for as long as a test needs runs to overlap; the
// server's record of requests says when each came.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "store/cluster_names.h"
#include "world/binary.h"
#include "world/cluster_records.h"
#include "world/cluster_run.h"
#include "world/real_cluster.h"
#include "world/meeting_runs.h"
#include "world/source_repo.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

KubeApiServer& server() { return world().kubeApi(); }

class ClusterLocksTest : public ::testing::Test {
 protected:
  void SetUp() override { server().reset(); }
};

// Two runs on one namespace never interleave, though neither finds the
// namespace there: the second waits for the whole first. Runs on other
// namespaces overlap them.
TEST_F(ClusterLocksTest, RunsOnOneNamespaceNeverInterleaveWhileOtherNamespacesOverlap) {
  ClusterRun a("shop"), b("shop"), red("red"), blue("blue");
  writeManifests(a, "a", 2);
  writeManifests(b, "b", 2);
  writeManifests(red, "red", 2);
  writeManifests(blue, "blue", 2);
  slowReads("/api/v1/namespaces/*/configmaps/[ab][12]", 0.7);
  slowReads("/api/v1/namespaces/*/configmaps/red[12]", 1.5);
  slowReads("/api/v1/namespaces/*/configmaps/blue[12]", 1.5);
  auto runA = a.start();
  auto runB = b.start();
  auto runRed = red.start();
  auto runBlue = blue.start();
  Outcome outA = runA->wait(), outB = runB->wait(), outRed = runRed->wait(), outBlue = runBlue->wait();
  for (const Outcome* outcome : {&outA, &outB, &outRed, &outBlue}) {
    ASSERT_EQ(outcome->exitStatus, 0) << outcome->errors;
  }
  const Interval applyA = span("GET /api/v1/namespaces/shop/configmaps/a[12]");
  const Interval applyB = span("GET /api/v1/namespaces/shop/configmaps/b[12]");
  EXPECT_FALSE(overlap(applyA, applyB));
  EXPECT_EQ(count(outA.logMessages(), waitingFor("shop", runB->pid())) +
                count(outB.logMessages(), waitingFor("shop", runA->pid())),
            1u)
      << outA.errors << outB.errors;
  const Interval applyRed = span("GET /api/v1/namespaces/red/configmaps/red[12]");
  const Interval applyBlue = span("GET /api/v1/namespaces/blue/configmaps/blue[12]");
  EXPECT_TRUE(overlap(applyRed, applyBlue));
  EXPECT_TRUE(overlap(applyRed, applyA) || overlap(applyRed, applyB));
  EXPECT_THAT(outRed.errors + outBlue.errors, Not(HasSubstr("Waiting")));
  for (const char* namespaceName : {"shop", "red", "blue"}) {
    EXPECT_EQ(storedLease(server(), namespaceName, "quorvane-lock").holderIdentity, "") << namespaceName;
  }
}

// The lock of a shared work directory comes first, whatever keeps the state.
TEST_F(ClusterLocksTest, RunsSharingAWorkDirectoryNeverOverlap) {
  ClusterRun a("one-ns"), b("another-ns"), impatient("third-ns");
  writeManifests(a, "a", 2);
  writeManifests(b, "b", 2);
  b.useWorkDirectory(a.baseDir());
  impatient.useWorkDirectory(a.baseDir(), "lockWait: 0s\n");
  slowReads("/api/v1/namespaces/one-ns/configmaps/a[12]", 1);
  slowReads("/api/v1/namespaces/another-ns/configmaps/b[12]", 0.5);
  auto runA = a.start();
  ASSERT_TRUE(eventually([] { return !requestTimes("GET /api/v1/namespaces/one-ns").empty(); }));
  auto runB = b.start();
  Outcome outImpatient = impatient.run();
  Outcome outA = runA->wait(), outB = runB->wait();
  ASSERT_EQ(outA.exitStatus, 0) << outA.errors;
  ASSERT_EQ(outB.exitStatus, 0) << outB.errors;
  EXPECT_FALSE(overlap(span("[A-Z]+ /api/v1/namespaces/one-ns.*"), span("[A-Z]+ /api/v1/namespaces/another-ns.*")));
  EXPECT_EQ(count(outB.logMessages(), "Waiting for the work directory " + a.baseDir() + ", in use by another run"), 1u)
      << outB.errors;
  EXPECT_EQ(outImpatient.exitStatus, 1);
  EXPECT_EQ(outImpatient.logMessages(), std::vector<std::string>{"Could not take the work directory " + a.baseDir() +
                                                                 " within 0s: in use by another run"});
  EXPECT_TRUE(requestTimes("[A-Z]+ /api/v1/namespaces/third-ns.*").empty());
}

// SIGTERM or SIGINT while kubectl applies the second repository's manifest:
// the first repository stays recorded at its commit, the second is not, the
// Lease is free as soon as the run has ended, and the next run starts at
// once, leaving the pinned repository alone.
TEST_F(ClusterLocksTest, AStoppedRunGivesTheLeaseBackAndKeepsWhatItRecorded) {
  static int serial = 0;
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    server().reset();
    const std::string suffix = std::to_string(++serial);
    SourceRepo one(world().repos().string(), "lock-one-" + suffix), two(world().repos().string(), "lock-two-" + suffix);
    const std::string oneCommit = one.commit({{"k8s/a.yaml", configMapManifest("one-a")}});
    two.commit({{"k8s/a.yaml", configMapManifest("two-a")}});
    const std::string oneUrl = world().http().url("lock-one-" + suffix + ".git");
    const std::string twoUrl = world().http().url("lock-two-" + suffix + ".git");
    const std::string repositories = "lockWait: 30s\nrepositories:\n- name: one\n  uri: " + oneUrl +
                                     "\n- name: two\n  uri: " + twoUrl + "\n";
    ClusterRun deployer;
    deployer.writeConfig(repositories);
    slowReads(configMapPath("dev", "two-a"), 30, 1);
    auto running = deployer.start({"-artifact", "deployed.yaml"});
    ASSERT_TRUE(eventually([&] { return !requestTimes("GET " + configMapPath("dev", "two-a")).empty(); }));
    auto signalled = Clock::now();
    running->signal(signal);
    Outcome outcome = running->wait();
    EXPECT_LT(Clock::now() - signalled, 10s);
    EXPECT_EQ(storedLease(server(), "dev", "quorvane-lock").holderIdentity, "");
    EXPECT_EQ(outcome.exitStatus, 1) << outcome.errors;
    ASSERT_FALSE(outcome.logMessages().empty());
    EXPECT_EQ(outcome.logMessages().back(),
              signal == SIGTERM ? "Stopped by signal: terminated" : "Stopped by signal: interrupt");
    EXPECT_EQ(storedConfigMap(server(), "dev", "quorvane-state").data,
              (std::map<std::string, std::string>{{recordKey(oneUrl), stateRecordValue(oneUrl, oneCommit)}}));
    EXPECT_FALSE(fs::exists(deployer.workingDirectory() / "deployed.yaml"));

    ClusterRun next;
    next.writeConfig(repositories);
    server().resetRequests();
    Outcome again = next.run();
    EXPECT_EQ(again.exitStatus, 0) << again.errors;
    EXPECT_THAT(again.errors, Not(HasSubstr("Waiting")));
    EXPECT_THAT(again.logMessages(), Not(Contains("configmap/one-a created")));
    EXPECT_THAT(again.logMessages(), Contains("configmap/two-a created"));
  }
}

// -clear-state takes the namespace's lock too: it waits for a deployment
// under way and clears once its last request is over.
TEST_F(ClusterLocksTest, ClearStateWaitsForARunningDeployment) {
  server().seed({R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"dev"}})"});
  const std::string uri = "https://h/app.git";
  seedConfigMap(server(), "dev", "quorvane-state", {{recordKey(uri), stateRecordValue(uri, "1")}});
  ClusterRun deployer;
  writeManifests(deployer, "m", 1);
  slowReads(configMapPath("dev", "m1"), 2);
  auto deploying = deployer.start();
  ASSERT_TRUE(eventually([] { return storedLease(server(), "dev", "quorvane-lock").holderIdentity != ""; }));

  Outcome cleared = runQuorvane(deployer.invocation({"-clear-state", "-namespace", "dev", "-state", "kubernetes"}));
  const double clearedAt = epochSeconds();
  Outcome deployed = deploying->wait();
  ASSERT_EQ(deployed.exitStatus, 0) << deployed.errors;
  EXPECT_EQ(cleared.exitStatus, 0) << cleared.errors;
  auto messages = cleared.logMessages();
  ASSERT_EQ(messages.size(), 2u) << cleared.errors;
  EXPECT_THAT(messages[0], MatchesRegex(waitingFor("dev", deploying->pid())));
  EXPECT_EQ(messages[1], "Removing: quorvane-state/" + recordKey(uri));
  EXPECT_GT(clearedAt, span("GET " + configMapPath("dev", "m1")).end);
  EXPECT_TRUE(storedConfigMap(server(), "dev", "quorvane-state").data.empty());
  EXPECT_EQ(storedLease(server(), "dev", "quorvane-lock").holderIdentity, "");
}

}  // namespace
}  // namespace quorvane::testing
