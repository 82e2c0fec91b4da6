// Runs of the built binary that meet each other: the deployment lock of a
// namespace (in Redis), the lock of a shared work directory, and a clean stop
// on SIGTERM or SIGINT. The kubectl stand-in records when each of its calls
// starts and ends, and can sleep, so that runs overlap for as long as a test
// needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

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
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kTime = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Interval {
  double start = 0;
  double end = 0;
};

// From the first call's start to the last call's end.
Interval span(const std::vector<KubectlStandIn::Call>& calls) {
  Interval interval{1e300, 0};
  for (const auto& call : calls) {
    interval.start = std::min(interval.start, call.start);
    interval.end = std::max(interval.end, call.end);
  }
  return interval;
}

bool overlap(const Interval& a, const Interval& b) { return a.start < b.end && b.start < a.end; }

std::size_t count(const std::vector<std::string>& messages, const std::string& pattern) {
  std::regex expression(pattern);
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return std::regex_match(m, expression);
  }));
}

// The repositories the runs deploy, in the world's repository directory;
// their heads.
struct Heads {
  std::string one, two;
};

const Heads& heads() {
  static const Heads built = [] {
    std::string root = world().repos().string();
    return Heads{SourceRepo(root, "one").commit({{"k8s/a.yaml", "name: one-a\n"}}),
                 SourceRepo(root, "two").commit({{"k8s/a.yaml", "name: two-a\n"}})};
  }();
  return built;
}

// One run of the tool: its own working directory, kubectl stand-in and, unless
// told otherwise, its own work directory.
class Deployer {
 public:
  explicit Deployer(const std::string& namespaceName = "dev", int manifests = 1)
      : kubectl(workspace.kubectl()), namespaceName(namespaceName), wd(workspace.workDir()),
        baseDir(workspace.baseDir()) {
    for (int i = 1; i <= manifests; ++i) {
      workspace.write("k8s/m" + std::to_string(i) + ".yaml", "name: m" + std::to_string(i) + "\n");
    }
    redisAddress = world().redis().address();
  }

  Invocation invocation() const {
    std::string config = "namespace: " + namespaceName + "\nbaseDir: " + baseDir + "\n";
    if (!lockWait.empty()) config += "lockWait: " + lockWait + "\n";
    if (!repositories.empty()) config += "repositories:\n";
    for (const std::string& name : repositories) {
      config += "- name: " + name + "\n  uri: " + world().http().url(name + ".git") + "\n";
    }
    workspace.write("config.yaml", config);
    std::vector<std::string> arguments = {"-config", "config.yaml", "-artifact", "deployed.yaml"};
    if (!redisAddress.empty()) arguments.insert(arguments.end(), {"-redis", redisAddress});
    return workspace.invocation(std::move(arguments));
  }
  std::unique_ptr<RunningProgram> start() const { return startQuorvane(invocation()); }
  Outcome run() const { return runQuorvane(invocation()); }

  // The calls of a kind ("apply", ...) that have started so far.
  std::size_t started(const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& call : kubectl.calls()) {
      if (std::find(call.arguments.begin(), call.arguments.end(), kind) != call.arguments.end()) ++n;
    }
    return n;
  }

  Workspace workspace;
  const KubectlStandIn& kubectl;
  std::string namespaceName;
  const fs::path wd;
  std::string baseDir;
  std::string lockWait;
  std::string redisAddress;
  std::vector<std::string> repositories;
};

std::string lockValue(const std::string& namespaceName = "dev") {
  return world().redisValue("quorvane-lock/" + namespaceName);
}

// Clients connected to the suite's Redis server, this query's included.
int connectedClients() {
  auto info = world().redis().command({"info", "clients"});
  if (!info) return -1;
  std::smatch match;
  if (!std::regex_search(*info, match, std::regex("connected_clients:([0-9]+)"))) return -1;
  return std::stoi(match[1]);
}

// A hook for the stand-in's "run" that holds the call until the shell
// condition `ready` holds, for at most a minute: runs meet in an order, not
// after a number of seconds that a busy machine may need for its start-up.
std::string holdUntil(const std::string& ready) {
  return "for i in $(seq 1200); do " + ready + " && exit 0; sleep 0.05; done";
}

// The condition that the stand-in of `other` has begun an apply.
std::string applyBegun(const Deployer& other) {
  return "grep -qx apply " + other.kubectl.directory().string() + "/calls/*/kind 2>/dev/null";
}

// The condition that the suite's Redis server has `count` clients or more,
// the asking redis-cli included; once it has held, it holds for every call
// that asks again (through the file `reached`).
std::string clientsReached(int count, const fs::path& reached) {
  return "{ [ -e " + reached.string() + " ] || [ \"$(redis-cli -p " + std::to_string(world().redis().port()) +
         " info clients | tr -d '\\r' | sed -n 's/^connected_clients://p')\" -ge " + std::to_string(count) +
         " ]; } && touch " + reached.string();
}

class LocksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { heads(); }
  void SetUp() override { world().clearRedis(); }
};

TEST_F(LocksTest, RunsOnOneNamespaceNeverInterleaveWhileOtherNamespacesOverlap) {
  // The same namespace: whichever comes second waits for the whole first run.
  // The first apply is held until both runs have their two connections to
  // Redis (state and lock): the second is waiting then.
  {
    Deployer a("shop", 2), b("shop", 2);
    const int clients = connectedClients() + 4;
    TempDir marks;
    for (Deployer* d : {&a, &b}) {
      d->kubectl.script("apply", "run", holdUntil(clientsReached(clients, marks.path() / "both-connected")), 1);
      d->kubectl.script("apply", "sleep", "1");
    }
    auto runA = a.start();
    auto runB = b.start();
    Outcome outA = runA->wait(), outB = runB->wait();
    ASSERT_EQ(outA.exitStatus, 0) << outA.errors;
    ASSERT_EQ(outB.exitStatus, 0) << outB.errors;
    ASSERT_EQ(a.kubectl.calls().size(), 4u);  // get, create or get, 2 applies
    EXPECT_FALSE(overlap(span(a.kubectl.calls()), span(b.kubectl.calls())));
    // Exactly one waited, naming the other as the holder, once.
    auto waiting = [](const Outcome& o, const RunningProgram& other) {
      return count(o.logMessages(), "Waiting for the deployment lock of shop, held by " + hostName() + " pid " +
                                        std::to_string(other.pid()) + " since " + kTime);
    };
    EXPECT_EQ(waiting(outA, *runB) + waiting(outB, *runA), 1u) << outA.errors << outB.errors;
    EXPECT_EQ(lockValue("shop"), "(nil)");
  }
  // Two namespaces: nobody waits. Each run's first apply is held until the
  // other's has begun, which only runs side by side can do.
  {
    Deployer red("red", 2), blue("blue", 2);
    red.kubectl.script("apply", "run", holdUntil(applyBegun(blue)), 1);
    blue.kubectl.script("apply", "run", holdUntil(applyBegun(red)), 1);
    auto runRed = red.start();
    auto runBlue = blue.start();
    Outcome outRed = runRed->wait(), outBlue = runBlue->wait();
    ASSERT_EQ(outRed.exitStatus, 0) << outRed.errors;
    ASSERT_EQ(outBlue.exitStatus, 0) << outBlue.errors;
    EXPECT_TRUE(overlap(span(red.kubectl.calls()), span(blue.kubectl.calls())));
    EXPECT_THAT(outRed.errors + outBlue.errors, Not(HasSubstr("Waiting")));
  }
}

TEST_F(LocksTest, WaitingRunGivesUpAfterLockWaitOrOnASignal) {
  Deployer holder;
  // Until the test ends it (SIGTERM).
  holder.kubectl.script("apply", "sleep", "60");
  auto held = holder.start();
  ASSERT_TRUE(eventually([&] { return holder.started("apply") == 1; }));
  // The value names the holder: host, pid, start time and a random token.
  EXPECT_THAT(lockValue(), MatchesRegex("host=" + hostName() + " pid=" + std::to_string(held->pid()) +
                                        " since=[0-9]+ token=[0-9a-f]{32}"));
  const std::string heldBy = "held by " + hostName() + " pid " + std::to_string(held->pid()) + " since " + kTime;

  struct Case {
    std::string lockWait;
    std::vector<std::string> messages;  // the whole log, as patterns
  } cases[] = {
      {"0s", {"Could not take the deployment lock of dev within 0s: " + heldBy}},
      {"1500ms",
       {"Waiting for the deployment lock of dev, " + heldBy,
        "Could not take the deployment lock of dev within 1500ms: " + heldBy}},
  };
  for (const Case& c : cases) {
    Deployer other;
    other.lockWait = c.lockWait;
    auto begin = Clock::now();
    Outcome outcome = other.run();
    auto waited = Clock::now() - begin;
    EXPECT_EQ(outcome.exitStatus, 1) << outcome.errors;
    auto messages = outcome.logMessages();
    ASSERT_EQ(messages.size(), c.messages.size()) << outcome.errors;
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_THAT(messages[i], MatchesRegex(c.messages[i]));
    EXPECT_TRUE(other.kubectl.calls().empty());
    if (c.lockWait == "1500ms") {
      EXPECT_GE(waited, 1500ms);
    }
  }

  // A signal ends the wait at once.
  Deployer waiter;
  waiter.lockWait = "1m";
  const int clientsBefore = connectedClients();
  auto waiting = waiter.start();
  // Once it has its own two connections (state and lock) it is waiting, and
  // its handler is in place.
  ASSERT_TRUE(eventually([&] { return connectedClients() >= clientsBefore + 2; }));
  auto signalled = Clock::now();
  waiting->signal(SIGTERM);
  Outcome stopped = waiting->wait();
  EXPECT_LT(Clock::now() - signalled, 20s);  // not the minute of its lockWait
  EXPECT_EQ(stopped.exitStatus, 1) << stopped.errors;
  auto messages = stopped.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages.front(), MatchesRegex("Waiting for the deployment lock of dev, " + heldBy));
  EXPECT_EQ(messages.back(), "Stopped by signal: terminated");
  EXPECT_TRUE(waiter.kubectl.calls().empty());
  // The holder's lock is untouched by the others.
  EXPECT_THAT(lockValue(), HasSubstr("pid=" + std::to_string(held->pid()) + " "));

  held->signal(SIGTERM);
  EXPECT_EQ(held->wait().exitStatus, 1);
}

TEST_F(LocksTest, InvalidLockWaitStopsBeforeAnythingIsDone) {
  Deployer deployer;
  deployer.lockWait = "5 minutes";
  Outcome outcome = deployer.run();
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.logMessages(),
            std::vector<std::string>{"Invalid lockWait \"5 minutes\": unknown unit \" minutes\" in duration "
                                     "\"5 minutes\"; write it as \"90s\", \"10m\" or \"1h30m\""});
  EXPECT_TRUE(deployer.kubectl.calls().empty());
  EXPECT_EQ(lockValue(), "(nil)");
  EXPECT_FALSE(fs::exists(deployer.baseDir));
}

TEST_F(LocksTest, HolderKilledWithSigkillBlocksTheNextRunForAtMostTheLease) {
  Deployer holder;
  holder.kubectl.script("apply", "sleep", "60");
  auto held = holder.start();
  ASSERT_TRUE(eventually([&] { return holder.started("apply") == 1; }));
  const pid_t holderPid = held->pid();
  held->signal(SIGKILL);
  const double killedAt = epochSeconds();
  EXPECT_EQ(held->wait().signal, SIGKILL);
  // Its kubectl lives on as an orphan; it has nothing more to show here.
  ::kill(holder.kubectl.calls().back().pid, SIGKILL);

  Deployer next;
  Outcome outcome = next.run();
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
  auto messages = outcome.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages.front(), MatchesRegex("Waiting for the deployment lock of dev, held by " + hostName() +
                                             " pid " + std::to_string(holderPid) + " since " + kTime));
  // Its first kubectl command came at most a lease (15 s) after the kill,
  // give or take a retry interval and a start-up on a busy machine.
  auto calls = next.kubectl.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_LE(calls.front().start - killedAt, 15.0 + 10.0);
  EXPECT_EQ(next.started("apply"), 1u);
}

// The holder loses its lock while kubectl runs: it must not start another
// kubectl command, and it stops without hanging on a dead Redis.
struct LossCase {
  std::string name;
  std::string hook;  // run by the stand-in at the first apply; REDIS_PORT, REDIS_PID set
  std::string reason;
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class LostLockTest : public LocksTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LostLockTest, HolderStopsBeforeItsNextKubectlCommand) {
  auto server = RedisServer::start();
  ASSERT_TRUE(server) << server.error().message;
  Deployer deployer("dev", 2);
  deployer.redisAddress = (*server)->address();
  const std::string exports = "REDIS_PORT=" + std::to_string((*server)->port()) +
                              " REDIS_PID=" + std::to_string((*server)->pid()) + "; ";
  deployer.kubectl.script("apply", "run", exports + GetParam().hook, 1);
  // Longer than one renewal period (5 s) and then some, so the loss is seen
  // before the next apply even when the renewal comes late.
  deployer.kubectl.script("apply", "sleep", "11", 1);
  auto begin = Clock::now();
  Outcome outcome = deployer.run();
  EXPECT_LT(Clock::now() - begin, 40s);
  EXPECT_EQ(outcome.exitStatus, 1) << outcome.errors;
  auto messages = outcome.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages.back(), MatchesRegex("Lost the deployment lock of dev: " + GetParam().reason));
  EXPECT_EQ(deployer.started("apply"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LostLockTest,
    ::testing::Values(
        LossCase{"RedisKilled", "kill -KILL $REDIS_PID", "cannot renew the lease: .+"},
        LossCase{"LockTakenOverByAnotherRun",
                 "redis-cli -p $REDIS_PORT set quorvane-lock/dev 'host=elsewhere pid=4242 since=1700000000 "
                 "token=ab' >/dev/null",
                 "the lease expired and the lock was taken by elsewhere pid 4242 since " + kTime},
        LossCase{"LockDeleted", "redis-cli -p $REDIS_PORT del quorvane-lock/dev >/dev/null",
                 "the lease expired"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LocksTest, ClearStateWaitsForARunningDeployment) {
  ASSERT_TRUE(world().redis().command({"set", "quorvane/dev/https://h/app.git", "1"}));
  Deployer deployer;
  // The apply is held until the clearing run has its two connections to
  // Redis (state and lock): it is waiting for the lock then.
  TempDir marks;
  const fs::path clearing = marks.path() / "clearing";
  deployer.kubectl.script("apply", "run", holdUntil("[ -e " + clearing.string() + " ]"));
  auto deploying = deployer.start();
  ASSERT_TRUE(eventually([&] { return deployer.started("apply") == 1; }));
  const int clientsBefore = connectedClients();

  Invocation clear;
  clear.arguments = {"-clear-state", "-namespace", "dev", "-redis", world().redis().address()};
  auto clearRun = startQuorvane(clear);
  ASSERT_TRUE(eventually([&] { return connectedClients() >= clientsBefore + 2; }));
  writeFile(clearing.string(), "");
  Outcome cleared = clearRun->wait();
  double clearedAt = epochSeconds();
  Outcome deployed = deploying->wait();
  ASSERT_EQ(deployed.exitStatus, 0) << deployed.errors;
  EXPECT_EQ(cleared.exitStatus, 0) << cleared.errors;
  auto messages = cleared.logMessages();
  ASSERT_EQ(messages.size(), 2u) << cleared.errors;
  EXPECT_THAT(messages[0], MatchesRegex("Waiting for the deployment lock of dev, held by " + hostName() +
                                        " pid " + std::to_string(deploying->pid()) + " since " + kTime));
  EXPECT_EQ(messages[1], "Removing: quorvane/dev/https://h/app.git");
  // It cleared only once the deployment's last kubectl command was over.
  EXPECT_GT(clearedAt, span(deployer.kubectl.calls()).end);
  EXPECT_EQ(*world().redis().command({"exists", "quorvane/dev/https://h/app.git"}), "0");
  EXPECT_EQ(lockValue(), "(nil)");
}

TEST_F(LocksTest, RunsSharingAWorkDirectoryNeverOverlap) {
  Deployer a("one-ns", 2), b("another-ns", 2), impatient("third-ns");
  b.baseDir = impatient.baseDir = a.baseDir;
  for (Deployer* d : {&a, &b, &impatient}) d->redisAddress.clear();
  impatient.lockWait = "0s";
  // a holds the work directory until the impatient run is over, and for
  // its two applies after that, while b waits.
  TempDir marks;
  const fs::path impatientDone = marks.path() / "impatient-done";
  a.kubectl.script("apply", "run", holdUntil("[ -e " + impatientDone.string() + " ]"), 1);
  a.kubectl.script("apply", "sleep", "2");
  b.kubectl.script("apply", "sleep", "1");
  auto runA = a.start();
  ASSERT_TRUE(eventually([&] { return a.started("get") == 1; }));
  auto runB = b.start();
  Outcome outImpatient = impatient.run();
  writeFile(impatientDone.string(), "");
  Outcome outA = runA->wait(), outB = runB->wait();

  ASSERT_EQ(outA.exitStatus, 0) << outA.errors;
  ASSERT_EQ(outB.exitStatus, 0) << outB.errors;
  EXPECT_FALSE(overlap(span(a.kubectl.calls()), span(b.kubectl.calls())));
  EXPECT_EQ(count(outB.logMessages(), "Waiting for the work directory " + a.baseDir + ", in use by another run"),
            1u)
      << outB.errors;
  EXPECT_EQ(outImpatient.exitStatus, 1);
  EXPECT_EQ(outImpatient.logMessages(),
            std::vector<std::string>{"Could not take the work directory " + a.baseDir +
                                     " within 0s: in use by another run"});
  EXPECT_TRUE(impatient.kubectl.calls().empty());
}

// SIGTERM or SIGINT while kubectl applies the second repository's manifest:
// kubectl gets the signal and is waited for, the repository in progress is not
// recorded (the first one stays), the lock is gone as soon as the run has
// ended, and the next run starts without waiting.
struct SignalCase {
  std::string name;
  std::vector<int> signals;
  std::string fatal;
  std::string forwarded;  // the signal the stand-in got
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class StopTest : public LocksTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StopTest, StopsCleanlyDuringAnApply) {
  const SignalCase& c = GetParam();
  Deployer deployer;
  deployer.repositories = {"one", "two"};
  deployer.lockWait = "30s";
  deployer.kubectl.script("apply", "sleep", "60", 3);
  auto running = deployer.start();
  ASSERT_TRUE(eventually([&] {
    auto calls = deployer.kubectl.calls();
    return calls.size() == 5 && calls.back().sleeping;
  }));
  auto signalled = Clock::now();
  running->signal(c.signals.front());
  if (c.signals.size() > 1) {
    // Once kubectl has got the first, the run is on its way out: the second
    // comes while it stops and releases its lock. (Sent together, the kernel
    // would deliver the lower-numbered SIGINT first.)
    ASSERT_TRUE(eventually([&] { return !deployer.kubectl.calls().back().stopped.empty(); }));
    for (std::size_t i = 1; i < c.signals.size(); ++i) running->signal(c.signals[i]);
  }
  Outcome outcome = running->wait();
  double endedAt = epochSeconds();
  EXPECT_LT(Clock::now() - signalled, 20s);  // not the minute of the apply's sleep
  EXPECT_EQ(lockValue(), "(nil)");

  EXPECT_EQ(outcome.exitStatus, 1) << outcome.errors;
  auto messages = outcome.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), c.fatal);
  EXPECT_THAT(outcome.errors, Not(HasSubstr("Failed to apply file:")));
  auto calls = deployer.kubectl.calls();
  ASSERT_EQ(calls.size(), 5u);  // get, create, three applies
  EXPECT_EQ(calls.back().stopped, c.forwarded);
  EXPECT_GT(calls.back().end, 0);
  EXPECT_LE(calls.back().end, endedAt);
  EXPECT_EQ(world().redisValue("quorvane/dev/" + world().http().url("one.git")), heads().one);
  EXPECT_EQ(world().redisValue("quorvane/dev/" + world().http().url("two.git")), "(nil)");
  EXPECT_FALSE(fs::exists(deployer.wd / "deployed.yaml"));

  Deployer next;
  next.repositories = {"one", "two"};
  Outcome again = next.run();
  EXPECT_EQ(again.exitStatus, 0) << again.errors;
  EXPECT_THAT(again.errors, Not(HasSubstr("Waiting")));
  // "one" stays at its recorded commit (nothing applied); "two" is deployed.
  EXPECT_EQ(next.started("apply"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopTest,
    ::testing::Values(SignalCase{"Terminate", {SIGTERM}, "Stopped by signal: terminated", "TERM"},
                      SignalCase{"Interrupt", {SIGINT}, "Stopped by signal: interrupt", "INT"},
                      // The second signal neither changes the report nor cuts the release short.
                      SignalCase{"TerminateThenInterrupt", {SIGTERM, SIGINT}, "Stopped by signal: terminated",
                                 "TERM"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane::testing
