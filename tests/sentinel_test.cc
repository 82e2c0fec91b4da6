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

#include "support/binary.h"
#include "support/kubectl_standin.h"
#include "support/sentinel_servers.h"
#include "support/servers.h"
#include "support/source_repo.h"
#include "support/temp_dir.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using e2e::SentinelServers;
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
  Deployment() : kubectl(temp.path() / "kubectl") {
    fs::create_directories(temp.path() / "wd" / "k8s");
    std::string config = "namespace: dev\nbaseDir: " + (temp.path() / "base").string() + "/\nrepositories:\n";
    for (std::size_t i = 0; i < 3; ++i) config += "- uri: " + repositories->url(i) + "\n";
    writeFile((temp.path() / "wd" / "config.yaml").string(), config);
  }

  Invocation invocation(const std::string& redis, std::vector<std::string> more = {},
                        std::optional<std::string> environmentPassword = std::nullopt) const {
    Invocation invocation;
    invocation.arguments = {"-config", "config.yaml", "-redis", redis};
    invocation.arguments.insert(invocation.arguments.end(), more.begin(), more.end());
    for (const auto& [name, value] : kubectl.environment()) invocation.environment[name] = value;
    invocation.environment["NAMESPACE"] = std::nullopt;
    invocation.environment["SSH_AUTH_SOCK"] = repositories->agent.socketPath();
    invocation.environment["REDISCLI_AUTH"] = environmentPassword;
    invocation.workingDirectory = temp.path() / "wd";
    return invocation;
  }
  Outcome run(const std::string& redis, std::vector<std::string> more = {},
              std::optional<std::string> environmentPassword = std::nullopt) const {
    return runQuorvane(invocation(redis, std::move(more), std::move(environmentPassword)));
  }

  std::vector<KubectlStandIn::Call> applies() const {
    std::vector<KubectlStandIn::Call> result;
    for (auto& call : kubectl.calls()) {
      if (std::find(call.arguments.begin(), call.arguments.end(), "apply") != call.arguments.end()) {
        result.push_back(call);
      }
    }
    return result;
  }

  TempDir temp;
  KubectlStandIn kubectl;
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

}  // namespace
}  // namespace quorvane::testing
