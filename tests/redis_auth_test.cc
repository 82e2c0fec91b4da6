// Redis servers that demand a password: the -redis address forms, the
// password from REDISCLI_AUTH, ACL users and database selection, for the state
// store and for whole runs of the built binary, whose output must never show
// the password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "store/redis_connection.h"
#include "store/redis_store.h"
#include "world/binary.h"
#include "world/kubectl_standin.h"
#include "world/redis_server.h"
#include "world/servers.h"
#include "world/temp_dir.h"
#include "world/workspace.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAdminPassword = "Adm1n-s3cret";
constexpr const char* kDeployerPassword = "d3ploy:er@pw";  // ":" and "@" as they are

// One server for the suite: a default user with a password, and an ACL user
// allowed only what the tool needs, on its own keys.
RedisServer* server = nullptr;

class RedisAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = RedisServer::start(
        {"--requirepass", kAdminPassword, "--user", "deployer", "on", std::string(">") + kDeployerPassword,
         "~quorvane/*", "~quorvane-lock/*", "+ping", "+select", "+get", "+set", "+del", "+keys",
         "+eval", "+pexpire"});
    ASSERT_TRUE(started) << started.error().message;
    server = started->release();
    server->setClientLogin("", kAdminPassword);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->command({"flushall"})); }

  std::string port() const { return std::to_string(server->port()); }
  std::string url(const std::string& userInfo, const std::string& database = "",
                  const std::string& scheme = "redis") const {
    return scheme + "://" + userInfo + "@127.0.0.1:" + port() + database;
  }
  std::string get(const std::string& key, int database = 0) const {
    auto selected = server->command({"eval", "redis.call('select', ARGV[1]) return redis.call('get', KEYS[1])",
                                     "1", key, std::to_string(database)});
    return selected ? *selected : "<" + selected.error().message + ">";
  }
};

TEST_F(RedisAuthTest, StateStoreLogsInAsTheAddressSays) {
  struct Case {
    std::string text;
    std::optional<std::string> environment;
    std::string error;  // empty: connects
  };
  const std::string plain = "127.0.0.1:" + port();
  const Case cases[] = {
      {plain, std::nullopt, "NOAUTH Authentication required."},
      {plain, kAdminPassword, ""},
      {plain, "wrong", "WRONGPASS invalid username-password pair or user is disabled."},
      {url(std::string(":") + kAdminPassword), std::nullopt, ""},
      // The URL's password wins over the environment's, either way round.
      {url(std::string(":") + kAdminPassword), "wrong", ""},
      {url(":wrong"), kAdminPassword, "WRONGPASS invalid username-password pair or user is disabled."},
      {url("deployer:d3ploy%3Aer%40pw"), std::nullopt, ""},
      {url(std::string("deployer:") + kDeployerPassword), std::nullopt, ""},
      {url("deployer"), kDeployerPassword, ""},
      {url("deployer:wrong"), std::nullopt, "WRONGPASS invalid username-password pair or user is disabled."},
      {url("nobody:x"), std::nullopt, "WRONGPASS invalid username-password pair or user is disabled."},
      {url(std::string(":") + kAdminPassword, "/99"), std::nullopt, "ERR DB index is out of range"},
  };
  for (const Case& c : cases) {
    auto address = parseRedisAddress(c.text, c.environment);
    ASSERT_TRUE(address) << c.text << ": " << address.error().message;
    auto state = openRedisStore(*address);
    if (c.error.empty()) {
      ASSERT_TRUE(state) << c.text << ": " << state.error().message;
      EXPECT_TRUE((*state)->write("quorvane/dev/x", "1")) << c.text;
    } else {
      ASSERT_FALSE(state) << c.text;
      EXPECT_EQ(state.error().message, c.error) << c.text;
    }
  }
}

TEST_F(RedisAuthTest, DatabaseNumberSelectsTheDatabase) {
  auto address = parseRedisAddress(url(std::string(":") + kAdminPassword, "/3"), std::nullopt);
  ASSERT_TRUE(address) << address.error().message;
  auto state = openRedisStore(*address);
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_TRUE((*state)->write("quorvane/dev/x", "in three"));
  EXPECT_EQ(get("quorvane/dev/x", 3), "in three");
  EXPECT_EQ(get("quorvane/dev/x", 0), "(nil)");
  EXPECT_EQ((*state)->read("quorvane/dev/x").value().value_or(StoredValue{"?", ""}).value, "in three");
}

// Whole runs: a deployment of one local manifest, or a clear-state, with the
// password given each supported way; the lock and state keys land in the
// database the address names, and the password shows nowhere.
struct RunCase {
  std::string name;
  bool clearState;
  std::string userInfo;                    // in the URL ("" for the plain form)
  std::optional<std::string> environment;  // REDISCLI_AUTH
  std::string database;                    // "" or "/N"
  int status;
  std::string lastLine;                    // regular expression
  std::string scheme = "redis";
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class RedisAuthRunTest : public RedisAuthTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RedisAuthRunTest, RunsAndNeverShowsThePassword) {
  const RunCase& c = GetParam();
  Workspace workspace;
  const KubectlStandIn& kubectl = workspace.kubectl();
  const fs::path& wd = workspace.workDir();
  workspace.write("k8s/a.yaml", "name: a\n");
  workspace.write("config.yaml", "baseDir: " + workspace.baseDir() + "\n");
  int database = c.database.empty() ? 0 : std::stoi(c.database.substr(1));
  // An entry for clear-state to remove, in the database the run should use.
  ASSERT_TRUE(server->command({"eval", "redis.call('select', ARGV[1]) return redis.call('set', KEYS[1], 'x')",
                               "1", "quorvane/dev/https://h/app.git", std::to_string(database)}));

  std::string address = c.userInfo.empty() ? "127.0.0.1:" + port() : url(c.userInfo, c.database, c.scheme);
  Outcome outcome = workspace.run(
      c.clearState ? std::vector<std::string>{"-clear-state", "-namespace", "dev", "-redis", address}
                   : std::vector<std::string>{"-config", "config.yaml", "-redis", address, "-artifact",
                                              "deployed.yaml"},
      {{"REDISCLI_AUTH", c.environment}});

  EXPECT_EQ(outcome.exitStatus, c.status) << outcome.errors;
  auto messages = outcome.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages.back(), ::testing::MatchesRegex(c.lastLine));
  for (const char* secret : {kAdminPassword, "d3ploy", "wrong-pw"}) {
    EXPECT_THAT(outcome.errors, Not(HasSubstr(secret)));
    EXPECT_THAT(outcome.output, Not(HasSubstr(secret)));
    EXPECT_THAT(readText(wd / "deployed.yaml"), Not(HasSubstr(secret)));
  }
  if (c.status == 0) {
    EXPECT_EQ(get("quorvane/dev/https://h/app.git", database), c.clearState ? "(nil)" : "x");
    // The lock was released where it was taken.
    EXPECT_EQ(get("quorvane-lock/dev", database), "(nil)");
    // get namespace, create namespace, apply.
    EXPECT_EQ(kubectl.calls().size(), c.clearState ? 0u : 3u);
  } else {
    EXPECT_EQ(kubectl.calls().size(), 0u);
  }
}

const std::string kRemoving = "Removing: quorvane/dev/https://h/app\\.git";
const std::string kDone = "";  // the stand-in's empty apply output is the last line

INSTANTIATE_TEST_SUITE_P(
    Table, RedisAuthRunTest,
    ::testing::Values(
        RunCase{"DeployWithPasswordInUrl", false, std::string(":") + kAdminPassword, std::nullopt, "", 0, kDone},
        RunCase{"DeployWithPasswordFromEnvironment", false, "", kAdminPassword, "", 0, kDone},
        RunCase{"DeployAsAclUserInDatabaseFive", false, "deployer:d3ploy%3Aer%40pw", std::nullopt, "/5", 0, kDone},
        RunCase{"DeployAsAclUserWithPasswordFromEnvironment", false, "deployer", kDeployerPassword, "/2", 0,
                kDone},
        RunCase{"DeployWithWrongPassword", false, ":wrong-pw", std::nullopt, "", 1,
                "Failed to connect to redis: WRONGPASS invalid username-password pair or user is disabled\\."},
        RunCase{"DeployWithoutPassword", false, "", std::nullopt, "", 1,
                "Failed to connect to redis: NOAUTH Authentication required\\."},
        RunCase{"DeployOverTls", false, std::string(":") + kAdminPassword, std::nullopt, "", 1,
                "Failed to connect to redis: rediss:// \\(Redis over TLS\\) is not supported: .*", "rediss"},
        RunCase{"ClearWithPasswordInUrlAndDatabase", true, std::string(":") + kAdminPassword, std::nullopt, "/4",
                0, kRemoving},
        RunCase{"ClearWithPasswordFromEnvironment", true, "", kAdminPassword, "", 0, kRemoving},
        RunCase{"ClearAsAclUser", true, "deployer:d3ploy%3Aer%40pw", std::nullopt, "", 0, kRemoving},
        RunCase{"ClearWithWrongPassword", true, "", "wrong-pw", "", 1,
                "WRONGPASS invalid username-password pair or user is disabled\\."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane::testing
