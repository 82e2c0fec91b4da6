// Runs of the built binary through Redis Sentinel (one master, one replica,
// three sentinels on 127.0.0.1): the state and the lock on the master the
// sentinels name, a failover while a run applies, a master that comes back as
// a replica, sentinels that are down or demand a password. The run deploys
// three repositories served over HTTP; the kubectl stand-in's hooks kill the
// master in the middle of an apply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "store/redis_connection.h"
#include "world/binary.h"
#include "world/kubectl_standin.h"
#include "world/sentinel_servers.h"
#include "world/servers.h"
#include "world/source_repo.h"
#include "world/temp_dir.h"
#include "world/workspace.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kTime = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
constexpr const char* kPassword = "S3nt1nel:pw@x";  // ":" and "@" as they are

// Three repositories over HTTP, shared by the suite.
struct Repositories {
  Repositories() {
    fs::permissions(root.path(), fs::perms(0755));
    for (const char* name : {"one", "two", "three"}) {
      sources.emplace_back(root.path().string(), name);
      hashes.push_back(sources.back().commit({{"k8s/a.yaml", std::string("name: ") + name + "\n"}}));
    }
    http = std::make_unique<HttpGitServer>(root.path().string());
  }
  std::string url(std::size_t index) const {
    const char* names[] = {"one", "two", "three"};
    return http->url(std::string(names[index]) + ".git");
  }
  std::string key(std::size_t index) const { return "quorvane/dev/" + url(index); }

  TempDir root;
  SshAgent agent;  // a run starts from the agent whatever its remotes are
  std::vector<SourceRepo> sources;
  std::vector<std::string> hashes;
  std::unique_ptr<HttpGitServer> http;
};

Repositories* repositories = nullptr;

// One run of the tool on namespace "dev": its own working directory, work
// directory and kubectl stand-in. Its applies are those of the repositories,
// in order (there are no local manifests).
class Deployment {
 public:
  Deployment() : kubectl(workspace.kubectl()) {
    fs::create_directories(workspace.workDir() / "k8s");
    std::string config = "namespace: dev\nbaseDir: " + workspace.baseDir() + "\nrepositories:\n";
    for (std::size_t i = 0; i < 3; ++i) config += "- uri: " + repositories->url(i) + "\n";
    workspace.write("config.yaml", config);
  }

  // Not the world's environment: this suite has an agent of its own.
  Invocation invocation(const std::string& redis, std::vector<std::string> more = {},
                        std::optional<std::string> environmentPassword = std::nullopt) const {
    Invocation invocation;
    invocation.arguments = {"-config", "config.yaml", "-redis", redis};
    invocation.arguments.insert(invocation.arguments.end(), more.begin(), more.end());
    for (const auto& [name, value] : kubectl.environment()) invocation.environment[name] = value;
    invocation.environment["NAMESPACE"] = std::nullopt;
    invocation.environment["SSH_AUTH_SOCK"] = repositories->agent.socketPath();
    invocation.environment["REDISCLI_AUTH"] = environmentPassword;
    invocation.workingDirectory = workspace.workDir();
    return invocation;
  }
  Outcome run(const std::string& redis, std::vector<std::string> more = {},
              std::optional<std::string> environmentPassword = std::nullopt) const {
    return runQuorvane(invocation(redis, std::move(more), std::move(environmentPassword)));
  }

  std::vector<KubectlStandIn::Call> applies() const { return workspace.applies(); }

  Workspace workspace;
  const KubectlStandIn& kubectl;
};

class SentinelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { repositories = new Repositories(); }
  static void TearDownTestSuite() {
    delete repositories;
    repositories = nullptr;
  }

  static std::unique_ptr<SentinelServers> startServers(const SentinelServers::Options& options = {}) {
    auto started = SentinelServers::start(options);
    if (!started) ADD_FAILURE() << "sentinel set-up: " << started.error().message;
    return started ? std::move(*started) : nullptr;
  }

  static std::string value(const SentinelServers& servers, int port, const std::string& key) {
    auto reply = servers.command(port, {"get", key});
    return reply ? *reply : "<" + reply.error().message + ">";
  }

  // The value of every state key on the server of `port`, in repository order.
  static std::vector<std::string> stateOn(const SentinelServers& servers, int port) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i < 3; ++i) values.push_back(value(servers, port, repositories->key(i)));
    return values;
  }
};

TEST_F(SentinelTest, RunDryRunAndClearStateGoToTheMasterTheSentinelsName) {
  auto servers = startServers();
  ASSERT_TRUE(servers);
  const int master = servers->masterPort();
  ASSERT_EQ(master, servers->serverPorts()[0]);

  Deployment deployment;
  Outcome outcome = deployment.run(servers->url());
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_EQ(deployment.applies().size(), 3u);
  EXPECT_EQ(stateOn(*servers, master), repositories->hashes);
  EXPECT_EQ(value(*servers, master, "quorvane-lock/dev"), "(nil)");

  // A dry run reads the state through the sentinels and writes nothing.
  ASSERT_EQ(*servers->command(master, {"del", repositories->key(1)}), "1");
  Deployment dry;
  Outcome dryOutcome = dry.run(servers->url(), {"-dry-run"});
  ASSERT_EQ(dryOutcome.exitStatus, 0) << dryOutcome.errors;
  EXPECT_THAT(dryOutcome.logMessages(),
              ::testing::Contains("Plan: " + repositories->url(0) + " " + repositories->hashes[0] + " (unchanged)"));
  EXPECT_EQ(value(*servers, master, repositories->key(1)), "(nil)");
  EXPECT_TRUE(dry.applies().empty());
  ASSERT_EQ(*servers->command(master, {"set", repositories->key(1), repositories->hashes[1]}), "OK");

  // Clearing: a dry run lists the keys, the real one removes them.
  Deployment clearer;
  Outcome listed = clearer.run(servers->url(), {"-clear-state", "-namespace", "dev", "-dry-run"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
  EXPECT_EQ(listed.logMessages().size(), 3u) << listed.errors;
  for (const std::string& message : listed.logMessages()) EXPECT_THAT(message, HasSubstr("Would remove: "));
  EXPECT_EQ(*servers->command(master, {"dbsize"}), "3");
  Outcome cleared = clearer.run(servers->url(), {"-clear-state", "-namespace", "dev"});
  ASSERT_EQ(cleared.exitStatus, 0) << cleared.errors;
  EXPECT_EQ(cleared.logMessages().size(), 3u) << cleared.errors;
  EXPECT_EQ(*servers->command(master, {"dbsize"}), "0");

  // Nothing answers for a master the sentinels do not watch, nor with every
  // sentinel down: nothing is applied.
  auto failsWith = [](const std::string& address, const std::string& error) {
    Deployment failing;
    Outcome failed = failing.run(address);
    EXPECT_EQ(failed.exitStatus, 1) << address;
    EXPECT_THAT(failed.logMessages(), ElementsAre("Failed to connect to redis: " + error));
    EXPECT_TRUE(failing.kubectl.calls().empty());
  };
  const auto& s = servers->sentinelPorts();
  auto each = [&](const std::string& text) {
    return "127.0.0.1:" + std::to_string(s[0]) + ": " + text + "; 127.0.0.1:" + std::to_string(s[1]) + ": " +
           text + "; 127.0.0.1:" + std::to_string(s[2]) + ": " + text;
  };
  const std::string otherMaster = servers->url().substr(0, servers->url().rfind('/')) + "/elsewhere";
  failsWith(otherMaster, "no sentinel knows master elsewhere (" + each("no such master") + ")");
  for (int port : s) servers->kill(port);
  failsWith(servers->url(), "no sentinel knows master deploys (" + each("connection refused") + ")");
}

// The master dies while kubectl applies the second repository: the run waits
// for the sentinels to promote the replica, records that repository there and
// goes on. Then the old master comes back, as a replica, and the next run
// still writes to the new master.
TEST_F(SentinelTest, MasterKilledDuringAnApplyTheRunGoesOnOnTheNewMaster) {
  auto servers = startServers();
  ASSERT_TRUE(servers);
  const int oldMaster = servers->masterPort();
  ASSERT_NE(oldMaster, 0);

  Deployment deployment;
  const fs::path killedAt = deployment.workspace.temp().path() / "killed";
  deployment.kubectl.script(
      "apply", "run",
      "kill -KILL " + std::to_string(servers->pid(oldMaster)) + " && date +%s.%N >'" + killedAt.string() + "'", 2);
  Outcome outcome = deployment.run(servers->url());
  servers->kill(oldMaster);  // reaped
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  auto applies = deployment.applies();
  ASSERT_EQ(applies.size(), 3u) << outcome.errors;
  const int newMaster = servers->waitForNewMaster(oldMaster);
  ASSERT_NE(newMaster, 0);
  EXPECT_EQ(newMaster, servers->serverPorts()[1]);
  EXPECT_EQ(stateOn(*servers, newMaster), repositories->hashes);
  EXPECT_EQ(value(*servers, newMaster, "quorvane-lock/dev"), "(nil)");

  // From the master's death to the next apply: the failover, the state write
  // sent again, and the clone of the third repository; beside it, the same
  // step without a failover (the first apply's end to the second's start).
  const double died = std::stod(readText(killedAt));
  const double wentOn = applies[2].start - died;
  const double usual = applies[1].start - applies[0].end;
  std::printf("failover: %.2f s from the master's death to the next apply (%.2f s without a failover)\n", wentOn,
              usual);
  RecordProperty("failoverSeconds", std::to_string(wentOn));
  EXPECT_LT(wentOn, 30.0);

  // The old master comes back empty, says "master" until the sentinels make
  // it a replica of the new one.
  ASSERT_TRUE(servers->restart(oldMaster)) << "restart";
  ASSERT_TRUE(servers->waitForRole(oldMaster, "slave", 60));
  // A repository without a recorded commit deploys its head, which no server
  // holds yet.
  const std::string moved = repositories->sources[0].commit({{"k8s/a.yaml", "name: one-moved\n"}});
  ASSERT_EQ(servers->command(newMaster, {"del", repositories->key(0)}).value_or("?"), "1");
  Deployment next;
  Outcome nextOutcome = next.run(servers->url());
  ASSERT_EQ(nextOutcome.exitStatus, 0) << nextOutcome.errors;
  EXPECT_EQ(servers->masterPort(), newMaster);
  EXPECT_EQ(value(*servers, newMaster, repositories->key(0)), moved);
  EXPECT_TRUE(servers->waitForRole(oldMaster, "slave", 1));
  repositories->hashes[0] = moved;
}

// The new master holds the lock for another run (here written by the hook
// once the failover is over): the renewal finds it and the run stops before
// anything more is applied or recorded.
TEST_F(SentinelTest, LockHeldByAnotherRunOnTheNewMasterIsLost) {
  auto servers = startServers();
  ASSERT_TRUE(servers);
  const int oldMaster = servers->masterPort();
  ASSERT_NE(oldMaster, 0);

  Deployment deployment;
  const std::string sentinel = std::to_string(servers->sentinelPorts()[0]);
  deployment.kubectl.script(
      "apply", "run",
      "kill -KILL " + std::to_string(servers->pid(oldMaster)) +
          "\nfor i in $(seq 300); do"
          "\n  port=$(redis-cli -p " + sentinel + " sentinel get-master-addr-by-name deploys | tail -n 1)"
          "\n  [ \"$port\" != " + std::to_string(oldMaster) +
          " ] && [ \"$(redis-cli -p \"$port\" role | head -n 1)\" = master ] && break"
          "\n  sleep 0.1"
          "\ndone"
          "\nredis-cli -p \"$port\" set quorvane-lock/dev 'host=elsewhere pid=4242 since=1700000000 token=ab' "
          ">/dev/null\n",
      2);
  // Longer than a renewal period (5 s) once the lock is taken over, and then
  // some: the renewal finds the other holder even when it comes late.
  deployment.kubectl.script("apply", "sleep", "11", 2);
  Outcome outcome = deployment.run(servers->url());
  servers->kill(oldMaster);
  EXPECT_EQ(outcome.exitStatus, 1) << outcome.errors;
  auto messages = outcome.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages.back(), MatchesRegex("Lost the deployment lock of dev: the lease expired and the lock was "
                                            "taken by elsewhere pid 4242 since " + kTime));
  EXPECT_EQ(deployment.applies().size(), 2u);
  const int newMaster = servers->waitForNewMaster(oldMaster);
  ASSERT_NE(newMaster, 0);
  EXPECT_EQ(stateOn(*servers, newMaster),
            (std::vector<std::string>{repositories->hashes[0], "(nil)", "(nil)"}));
}

// The master and the sentinels demand a password: the sentinels are asked
// again with the master's password after "NOAUTH", and the password shows
// nowhere.
TEST_F(SentinelTest, PasswordOfTheMasterAlsoOpensTheSentinels) {
  auto servers = startServers({.masterName = "deploys", .password = kPassword, .sentinelsNeedPassword = true});
  ASSERT_TRUE(servers);
  const int master = servers->masterPort();
  const auto& s = servers->sentinelPorts();
  auto each = [&](const std::string& text) {
    return "no sentinel knows master deploys (127.0.0.1:" + std::to_string(s[0]) + ": " + text + "; 127.0.0.1:" +
           std::to_string(s[1]) + ": " + text + "; 127.0.0.1:" + std::to_string(s[2]) + ": " + text + ")";
  };
  struct Case {
    std::string name;
    std::string address;
    std::optional<std::string> environment;
    std::string error;  // empty: deploys
    std::vector<std::string> more = {};
  };
  const Case cases[] = {
      {"password in the URL", servers->url(std::string(":") + kPassword, "/3"), std::nullopt, ""},
      {"password from REDISCLI_AUTH", servers->url(), kPassword, ""},
      {"clear-state", servers->url(std::string(":") + kPassword, "/3"), std::nullopt, "",
       {"-clear-state", "-namespace", "dev"}},
      {"no password", servers->url(), std::nullopt, each("NOAUTH Authentication required.")},
      {"wrong password", servers->url(":wrong-pw"), std::nullopt,
       each("WRONGPASS invalid username-password pair or user is disabled.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment deployment;
    Outcome outcome = deployment.run(c.address, c.more, c.environment);
    for (const char* secret : {kPassword, "wrong-pw"}) {
      EXPECT_THAT(outcome.errors + outcome.output, Not(HasSubstr(secret)));
    }
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.exitStatus, 1);
      EXPECT_THAT(outcome.logMessages(), ElementsAre("Failed to connect to redis: " + c.error));
      continue;
    }
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
    auto selected = servers->command(master, {"eval", "redis.call('select', ARGV[1]) return redis.call('dbsize')",
                                              "0", c.environment ? "0" : "3"});
    EXPECT_EQ(selected.value_or("?"), c.more.empty() ? "3" : "0");
  }
}

// Only the master demands a password: the sentinels are asked without AUTH
// (which they would refuse, having no password), and the master's refusal
// reads as it does for a server named directly.
TEST_F(SentinelTest, PasswordOfTheMasterOnly) {
  auto servers = startServers({.masterName = "deploys", .password = kPassword, .sentinelsNeedPassword = false});
  ASSERT_TRUE(servers);
  Deployment deployment;
  Outcome outcome = deployment.run(servers->url(std::string(":") + kPassword));
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_EQ(stateOn(*servers, servers->masterPort()), repositories->hashes);

  for (const auto& [userInfo, error] :
       {std::pair<std::string, std::string>{"", "NOAUTH Authentication required."},
        {":wrong-pw", "WRONGPASS invalid username-password pair or user is disabled."}}) {
    Deployment refused;
    Outcome failed = refused.run(servers->url(userInfo));
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_THAT(failed.logMessages(), ElementsAre("Failed to connect to redis: " + error));
    EXPECT_THAT(failed.errors, Not(HasSubstr("wrong-pw")));
  }
}

// A sentinel that names a replica as the master (it watches the replica
// under another name) is not believed: ROLE must say "master".
TEST_F(SentinelTest, ServerThatIsNotAMasterIsRefused) {
  auto servers = startServers();
  ASSERT_TRUE(servers);
  const int replica = servers->serverPorts()[1];
  TempDir dir;
  const int port = freePort();
  const std::string config = "port " + std::to_string(port) + "\nbind 127.0.0.1\ndir " + dir.path().string() +
                             "\nsentinel monitor stale 127.0.0.1 " + std::to_string(replica) + " 1\n";
  writeFile((dir.path() / "sentinel.conf").string(), config);
  BackgroundProcess stale({"redis-server", (dir.path() / "sentinel.conf").string(), "--sentinel"});
  waitForPort(port, stale);
  Deployment deployment;
  Outcome outcome = deployment.run("redis+sentinel://127.0.0.1:" + std::to_string(port) + "/stale");
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_THAT(outcome.logMessages(),
              ElementsAre("Failed to connect to redis: 127.0.0.1:" + std::to_string(replica) +
                          " is not a master: ROLE says slave"));
  EXPECT_TRUE(deployment.kubectl.calls().empty());
}

// A master demoted by hand keeps its clients, which then get READONLY: the
// connection looks for another master for its failover time and, finding
// none (the sentinels are gone), reports both. A plain address retries
// nothing.
TEST_F(SentinelTest, ReadOnlyReplyLooksForAnotherMasterUntilTheFailoverTimeEnds) {
  auto servers = startServers();
  ASSERT_TRUE(servers);
  const int master = servers->serverPorts()[0];
  const int replica = servers->serverPorts()[1];
  auto throughSentinels = parseRedisAddress(servers->url(), std::nullopt);
  auto direct = parseRedisAddress("127.0.0.1:" + std::to_string(master), std::nullopt);
  ASSERT_TRUE(throughSentinels && direct);
  using std::chrono::milliseconds;
  auto sentinelConnection = RedisConnection::open(*throughSentinels, {milliseconds(2000), milliseconds(2000),
                                                                      milliseconds(2000)});
  auto directConnection = RedisConnection::open(*direct);
  ASSERT_TRUE(sentinelConnection && directConnection);

  const auto& s = servers->sentinelPorts();
  for (int port : s) servers->kill(port);
  ASSERT_EQ(servers->command(replica, {"replicaof", "no", "one"}).value_or("?"), "OK");
  ASSERT_EQ(servers->command(master, {"replicaof", "127.0.0.1", std::to_string(replica)}).value_or("?"), "OK");
  ASSERT_TRUE(servers->waitForRole(master, "slave"));

  const std::string readOnly = "READONLY You can't write against a read only replica.";
  auto begin = std::chrono::steady_clock::now();
  auto failed = (*sentinelConnection)->command({"set", "quorvane/dev/x", "1"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_FALSE(failed);
  std::string refused;
  for (int port : s) {
    refused += (refused.empty() ? "" : "; ") + std::string("127.0.0.1:") + std::to_string(port) +
               ": connection refused";
  }
  EXPECT_EQ(failed.error().message, readOnly + " (no master found within 2 seconds: no sentinel knows master "
                                               "deploys (" + refused + "))");
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 10.0);

  auto plain = (*directConnection)->command({"set", "quorvane/dev/x", "1"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, readOnly);
}

}  // namespace
}  // namespace quorvane::testing
