// The deployment lock of -state kubernetes as a Lease, through the real
// kubectl against the test world's API server: a Lease held by another run
// is taken over only once it has not changed for its leaseDurationSeconds
// on this run's own clock, whatever its times say; a run that loses its
// Lease stops before its next kubectl command; one that may not wait, or is
// stopped while it waits, leaves the other run's Lease alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "world/binary.h"
#include "world/cluster_records.h"
#include "world/cluster_run.h"
#include "world/real_cluster.h"
#include "world/meeting_runs.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

const std::string kHeldByOther = "held by elsewhere pid 4242 since " + kLogTimePattern;

KubeApiServer& server() { return world().kubeApi(); }

std::string leasePath(const std::string& namespaceName) {
  return "/apis/coordination.k8s.io/v1/namespaces/" + namespaceName + "/leases/quorvane-lock";
}

void createNamespace(const std::string& name) {
  server().seed({R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":")" + name + R"("}})"});
}

class ClusterLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { server().reset(); }
};

// Two Leases of other runs whose clocks are five minutes off, each with a
// lease of 3 seconds: one behind, still renewed for a while, which must not
// be taken while it changes; one ahead, never renewed, which must not make
// the run wait for five minutes.
TEST_F(ClusterLeaseTest, ALeaseIsJudgedOnThisRunsClockAlone) {
  for (const char* namespaceName : {"behind", "ahead"}) createNamespace(namespaceName);
  seedLease(server(), "behind", "quorvane-lock", "other-run", 3, microTime(-300));
  seedLease(server(), "ahead", "quorvane-lock", "other-run", 3, microTime(300));
  ClusterRun behind("behind"), ahead("ahead");
  const double started = epochSeconds();
  auto runBehind = behind.start();
  auto runAhead = ahead.start();
  double lastRenewal = 0;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(1s);
    seedLease(server(), "behind", "quorvane-lock", "other-run", 3, microTime(-300 + i));
    lastRenewal = epochSeconds();
  }
  Outcome outBehind = runBehind->wait(), outAhead = runAhead->wait();
  ASSERT_EQ(outBehind.exitStatus, 0) << outBehind.errors;
  ASSERT_EQ(outAhead.exitStatus, 0) << outAhead.errors;
  for (const Outcome* outcome : {&outBehind, &outAhead}) {
    EXPECT_EQ(count(outcome->logMessages(), "Waiting for the deployment lock of (behind|ahead), " + kHeldByOther), 1u)
        << outcome->errors;
  }
  // The first write of each Lease is the one that took it.
  const std::vector<double> tookBehind = requestTimes("PUT " + leasePath("behind"));
  const std::vector<double> tookAhead = requestTimes("PUT " + leasePath("ahead"));
  ASSERT_FALSE(tookBehind.empty());
  ASSERT_FALSE(tookAhead.empty());
  EXPECT_GE(tookBehind.front(), lastRenewal + 3.0);
  EXPECT_GE(tookAhead.front(), started + 3.0);
  EXPECT_LE(tookAhead.front(), started + 3.0 + 5.0);
  for (const char* namespaceName : {"behind", "ahead"}) {
    StoredLease lease = storedLease(server(), namespaceName, "quorvane-lock");
    EXPECT_EQ(lease.holderIdentity, "") << namespaceName;
    EXPECT_EQ(lease.leaseTransitions, 1) << namespaceName;
  }
}

// A holder killed with SIGKILL leaves its Lease held. The next run waits,
// naming it, and takes the Lease over once it has not changed for its
// whole 15 seconds on its own clock: not before, and not much after.
TEST_F(ClusterLeaseTest, AKilledHolderIsTakenOverAfterTheLeaseNotBefore) {
  ClusterRun holder;
  writeManifests(holder, "m", 1);
  slowReads(configMapPath("dev", "m1"), 30, 1);
  auto held = holder.start();
  ASSERT_TRUE(eventually([] { return !requestTimes("GET " + configMapPath("dev", "m1")).empty(); }));
  const pid_t holderPid = held->pid();
  const std::vector<pid_t> kubectls = childrenOf(holderPid);
  held->signal(SIGKILL);
  const double killedAt = epochSeconds();
  EXPECT_EQ(held->wait().signal, SIGKILL);
  // Its kubectl lives on as an orphan; it has nothing more to show here.
  for (pid_t child : kubectls) ::kill(child, SIGKILL);
  EXPECT_NE(storedLease(server(), "dev", "quorvane-lock").holderIdentity, "");

  ClusterRun next;
  writeManifests(next, "m", 1);
  Outcome outcome = next.run();
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_EQ(count(outcome.logMessages(), waitingFor("dev", holderPid)), 1u) << outcome.errors;
  const std::string lease = "/apis/coordination.k8s.io/v1/namespaces/dev/leases/quorvane-lock";
  std::vector<double> looked = requestTimes("GET " + lease);
  std::erase_if(looked, [&](double time) { return time < killedAt; });
  std::vector<double> applied = requestTimes("GET " + configMapPath("dev", "m1"));
  ASSERT_FALSE(looked.empty());
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_GE(applied.back() - looked.front(), 15.0);
  EXPECT_LE(applied.back() - killedAt, 15.0 + 5.0);
  EXPECT_EQ(storedLease(server(), "dev", "quorvane-lock").leaseTransitions, 1);
}

// The Lease changes under a run while kubectl applies: the renewal that
// follows is refused, and the run stops before its next kubectl command.
TEST_F(ClusterLeaseTest, ARunThatLosesItsLeaseStopsBeforeItsNextKubectlCommand) {
  struct Case {
    const char* namespaceName;
    std::string reason;
  } cases[] = {
      {"taken", "the lock was taken by elsewhere pid 4242 since " + kLogTimePattern},
      {"deleted", "the Lease was deleted"},
  };
  std::vector<std::unique_ptr<ClusterRun>> runs;
  std::vector<std::unique_ptr<RunningProgram>> running;
  for (const Case& c : cases) {
    runs.push_back(std::make_unique<ClusterRun>(c.namespaceName));
    writeManifests(*runs.back(), "m", 2);
    // Longer than a renewal period, so the loss is seen before the next apply.
    slowReads(configMapPath(c.namespaceName, "m1"), 7, 1);
    running.push_back(runs.back()->start());
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(eventually([&] { return !requestTimes("GET " + configMapPath(c.namespaceName, "m1")).empty(); }));
  }
  seedLease(server(), "taken", "quorvane-lock", "other-run", 15, microTime());
  Invocation deleteLease;
  deleteLease.arguments = {"-n", "deleted", "delete", "lease", "quorvane-lock"};
  for (const auto& [name, value] : runs[1]->kubectl().environment()) deleteLease.environment[name] = value;
  Outcome deleted = runProgram(runs[1]->kubectl().binary().string(), deleteLease);
  ASSERT_EQ(deleted.exitStatus, 0) << deleted.errors;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Outcome outcome = running[i]->wait();
    EXPECT_EQ(outcome.exitStatus, 1) << outcome.errors;
    ASSERT_FALSE(outcome.logMessages().empty());
    EXPECT_THAT(outcome.logMessages().back(),
                MatchesRegex("Lost the deployment lock of " + std::string(cases[i].namespaceName) + ": " +
                             cases[i].reason));
    EXPECT_TRUE(requestTimes("GET " + configMapPath(cases[i].namespaceName, "m2")).empty());
  }
  // The other run's Lease is not given back by the run that lost it.
  EXPECT_EQ(storedLease(server(), "taken", "quorvane-lock").holderIdentity, "other-run");
}

// A Lease held by a live run: with lockWait 0s the run fails at once; a run
// stopped while it waits ends at once. Neither touches the Lease.
TEST_F(ClusterLeaseTest, ARunThatMayNotWaitOrIsStoppedLeavesTheLeaseAlone) {
  createNamespace("dev");
  seedLease(server(), "dev", "quorvane-lock", "other-run", 600, microTime());
  const std::string version = storedLease(server(), "dev", "quorvane-lock").resourceVersion;

  ClusterRun impatient;
  impatient.writeConfig("lockWait: 0s\n");
  Outcome refused = impatient.run();
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_THAT(refused.logMessages(),
              ElementsAre("Namespace: dev", MatchesRegex("Could not take the deployment lock of dev within 0s: " +
                                                         kHeldByOther)));

  ClusterRun waiter;
  waiter.writeConfig("lockWait: 1m\n");
  server().resetRequests();
  auto waiting = waiter.start();
  ASSERT_TRUE(eventually([] { return requestTimes("GET " + leasePath("dev")).size() >= 2; }));
  auto signalled = Clock::now();
  waiting->signal(SIGTERM);
  Outcome stopped = waiting->wait();
  EXPECT_LT(Clock::now() - signalled, 5s);
  EXPECT_EQ(stopped.exitStatus, 1);
  EXPECT_THAT(stopped.logMessages(),
              ElementsAre("Namespace: dev", MatchesRegex("Waiting for the deployment lock of dev, " + kHeldByOther),
                          "Stopped by signal: terminated"));
  EXPECT_EQ(storedLease(server(), "dev", "quorvane-lock").resourceVersion, version);
}

}  // namespace
}  // namespace quorvane::testing
