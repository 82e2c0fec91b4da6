// Whole runs of the built binary against a kubectl that does not play along:
// one that hangs in a -wait read, one whose descendant ignores a stop and
// keeps its output open, and children that must not see the Redis password.
// The recording kubectl stand-in is scripted for each fault ("sleep", "run").
// Bounds are generous: each checks that the run ends well before the 60 s
// the fault would hold it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "world/kube_answers.h"
#include "world/binary.h"
#include "world/kubectl_standin.h"
#include "world/redis_server.h"
#include "world/servers.h"
#include "world/source_repo.h"
#include "world/temp_dir.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Well under the 60 s that each fault would take, well over what a loaded
// machine needs for the bounded run.
constexpr auto kWellBeforeTheHang = 45s;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether process `pid` is gone (or dead and not yet reaped), waiting up to
// 10 seconds.
bool endsSoon(int pid) {
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

template <class Ready>
bool eventually(Ready ready) {
  auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class HostileKubectlTest : public ::testing::Test {
 protected:
  HostileKubectlTest() : kubectl_(temp_.path() / "kubectl") {
    world().clearRedis();
    fs::create_directories(temp_.path() / "wd" / "k8s");
    fs::create_directories(temp_.path() / "base");
    kubectl_.addNamespace("dev");
    temp_.write("wd/k8s/web.yaml",
                "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  replicas: 2\n"
                "  selector:\n    matchLabels:\n      app: web\n");
  }

  void writeConfig(const std::string& more) const {
    temp_.write("wd/config.yaml", "namespace: dev\nbaseDir: " + (temp_.path() / "base").string() + "/\n" + more);
  }
  Invocation invocation(std::vector<std::string> arguments,
                        const std::map<std::string, std::optional<std::string>>& environment = {}) const {
    std::vector<std::string> all = {"-config", "config.yaml"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runInvocation(kubectl_, std::move(all), temp_.path() / "wd", environment);
  }
  std::vector<std::string> withRedis(std::vector<std::string> more) const {
    more.insert(more.begin(), {"-redis", world().redis().address()});
    return more;
  }
  std::string lock() const {
    auto value = world().redis().command({"get", "quorvane-lock/dev"});
    return value ? *value : "<" + value.error().message + ">";
  }

  TempDir temp_;
  KubectlStandIn kubectl_;
};

// A read of the wait that never answers ends at the wait's deadline, killed
// with its process group, and the run ends as a time-out does; the report
// after it is bounded too.
TEST_F(HostileKubectlTest, AHungReadOfTheWaitEndsAtItsTimeOut) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> scripts;  // key, what=text: stdout or sleep
    std::string reportLine;
  };
  const std::string notReady = listJson({deploymentJson("web", 1, 1)});
  const Case cases[] = {
      {"the object read", {{"get-objects.sleep", "60"}},
       "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): timed out: status not read yet"},
      {"the pods read", {{"get-objects.stdout", notReady}, {"get-pods.sleep", "60"}},
       "Not ready: Deployment.v1.apps/web (from ./k8s/web.yaml): timed out: status not read yet"},
      {"the events read of the report", {{"get-objects.stdout", notReady}, {"get-pods.stdout", listJson({})},
                                         {"get-events.sleep", "60"}},
       "  Cannot read the events: no answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kubectl_.directory() / "calls");
    for (const auto& [key, text] : c.scripts) {
      std::size_t dot = key.rfind('.');
      kubectl_.script(key.substr(0, dot), key.substr(dot + 1), text);
    }
    writeConfig("waitTimeout: 3s\n");
    auto begin = Clock::now();
    Outcome outcome = runQuorvane(invocation(withRedis({"-wait"})));
    EXPECT_LT(Clock::now() - begin, kWellBeforeTheHang);
    EXPECT_EQ(outcome.exitStatus, 1) << outcome.errors;
    auto messages = outcome.logMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Rollout timed out after 3s: Deployment.v1.apps/web");
    EXPECT_THAT(messages, Contains(c.reportLine));
    EXPECT_EQ(lock(), "(nil)");
    for (const KubectlStandIn::Call& call : kubectl_.calls()) {
      if (call.sleeping) {
        EXPECT_TRUE(endsSoon(call.pid)) << "kubectl " << call.arguments.at(2);
      }
    }
    for (const auto& [key, text] : c.scripts) fs::remove(kubectl_.directory() / key);
  }
}

// The largest waitTimeout accepted is a wait that lasts, not one that has
// ended before it began: added to a clock that has run for more than about
// 47 minutes (as the monotonic clock of any machine up that long has), it
// passes the clock's last instant.
TEST_F(HostileKubectlTest, TheLargestWaitTimeoutWaits) {
  writeConfig("waitTimeout: 2562047h\n");
  kubectl_.script("get-objects", "stdout", listJson({deploymentJson("web", 1, 1)}), 1);
  kubectl_.script("get-objects", "stdout", listJson({deploymentJson("web", 2, 2)}));
  kubectl_.script("get-pods", "stdout", listJson({}));
  Outcome outcome = runQuorvane(invocation(withRedis({"-wait"})));
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
  auto messages = outcome.logMessages();
  EXPECT_THAT(messages, Contains("Waiting for 1 object to become ready (timeout 2562047h)"));
  EXPECT_THAT(messages, Contains("Ready: Deployment.v1.apps/web"));
}

// SIGTERM while kubectl applies: kubectl itself obeys, but what it started
// ignores the signal and holds its output open. The run waits the grace,
// kills the group, stops reading, releases its lock and reports the stop.
TEST_F(HostileKubectlTest, AStopEndsARunWhoseKubectlLeavesADescendantHoldingItsOutput) {
  writeConfig("");
  kubectl_.script("apply", "run",
                  "trap '' TERM INT\n"
                  "printf '%s' $$ >\"$KUBECTL_STANDIN_DIR/held.tmp\"\n"
                  "mv \"$KUBECTL_STANDIN_DIR/held.tmp\" \"$KUBECTL_STANDIN_DIR/held\"\n"
                  "exec sleep 60\n");
  auto running = startQuorvane(invocation(withRedis({})));
  const fs::path held = kubectl_.directory() / "held";
  ASSERT_TRUE(eventually([&] { return fs::exists(held); }));
  auto signalled = Clock::now();
  running->signal(SIGTERM);
  Outcome outcome = running->wait();
  EXPECT_LT(Clock::now() - signalled, kWellBeforeTheHang);
  EXPECT_EQ(outcome.exitStatus, 1) << outcome.errors;
  auto messages = outcome.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Stopped by signal: terminated");
  EXPECT_EQ(lock(), "(nil)");
  EXPECT_TRUE(endsSoon(std::stoi(readAll(held))));
}

// The bytes of a call's command line: the program's name and every
// argument, each with its terminating NUL.
std::size_t commandLineBytes(const KubectlStandIn::Call& call) {
  std::size_t bytes = std::string("kubectl").size() + 1;
  for (const std::string& argument : call.arguments) bytes += argument.size() + 1;
  return bytes;
}

// The ConfigMaps config-NNNNNN-... of a namespace that holds `count` of
// them, with names long enough (72 characters) that a command line naming
// them all would pass the system's limit of about 2 MB.
std::string configMapName(int i) {
  std::string number = std::to_string(i);
  return "config-" + std::string(6 - number.size(), '0') + number + "-" + std::string(58, 'x');
}
std::string manyConfigMaps(int count) {
  std::string manifest;
  for (int i = 0; i < count; ++i) {
    manifest += "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + configMapName(i) + "\n---\n";
  }
  return manifest;
}

// -wait over 100,000 objects and -prune over 40,000 candidates: the reads
// name kinds, never objects, and the deletes go one object a call, so that
// no command line passes 100 KB (naming every object would make kubectl
// fail to start: "argument list too long").
TEST_F(HostileKubectlTest, ManyObjectsNeverMakeALongCommandLine) {
  writeConfig("");
  temp_.write("wd/k8s/web.yaml", manyConfigMaps(100000));
  std::vector<std::string> items;
  for (int i = 0; i < 100000; ++i) items.push_back(configMapJson(configMapName(i)));
  kubectl_.script("get-objects", "stdout", listJson(items));
  Outcome waited = runQuorvane(invocation({"-wait"}));
  EXPECT_EQ(waited.exitStatus, 0) << waited.errors.substr(0, 2000);
  EXPECT_THAT(waited.logMessages(), Contains(::testing::StartsWith("All 100000 objects ready in ")));
  for (const KubectlStandIn::Call& call : kubectl_.calls()) EXPECT_LE(commandLineBytes(call), 100u * 1024);

  // The first -prune records 40,001 objects; the next one finds 40,000 of
  // them dropped, of which 3 are still in the cluster.
  fs::remove_all(kubectl_.directory() / "calls");
  temp_.write("wd/k8s/web.yaml", manyConfigMaps(40000) +
                                     "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: keep\n");
  kubectl_.script("get-objects", "stdout", listJson({}));
  Outcome recorded = runQuorvane(invocation(withRedis({"-prune"})));
  ASSERT_EQ(recorded.exitStatus, 0) << recorded.errors.substr(0, 2000);
  temp_.write("wd/k8s/web.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: keep\n");
  auto inDev = [](const std::string& name) {
    return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name + R"(","namespace":"dev"}})";
  };
  kubectl_.script("get-objects", "stdout",
                  listJson({inDev("keep"), inDev(configMapName(7)), inDev(configMapName(8)),
                            inDev(configMapName(39999))}));
  Outcome pruned = runQuorvane(invocation(withRedis({"-prune"})));
  EXPECT_EQ(pruned.exitStatus, 0) << pruned.errors.substr(0, 2000);
  EXPECT_THAT(pruned.logMessages(), Contains("Pruned: ConfigMap/" + configMapName(39999) + " (applied from local)"));
  std::size_t deletes = 0;
  for (const KubectlStandIn::Call& call : kubectl_.calls()) {
    EXPECT_LE(commandLineBytes(call), 100u * 1024);
    deletes += call.arguments.size() > 2 && call.arguments[2] == "delete";
  }
  EXPECT_EQ(deletes, 3u);
  auto inventory = world().redis().command({"get", "quorvane-objects/dev/local"});
  ASSERT_TRUE(inventory) << inventory.error().message;
  EXPECT_EQ(std::count(inventory->begin(), inventory->end(), '\n'), 2) << inventory->substr(0, 500);
}

// REDISCLI_AUTH is for the tool's own Redis connection: neither kubectl (and
// the credential plugins it starts) nor a fetch worker gets it; the rest of
// the environment reaches them as before.
TEST_F(HostileKubectlTest, NoChildGetsTheRedisPassword) {
  const std::string password = "Sekr5-pw";
  auto server = RedisServer::start({"--requirepass", password});
  ASSERT_TRUE(server) << server.error().message;
  SshGitServer& slow = world().sshRunning("sleep 3; eval \\\"$SSH_ORIGINAL_COMMAND\\\"");
  SourceRepo(world().repos().string(), "hostile-env").commit({{"k8s/a.yaml", "name: a\n"}});
  writeConfig("repositories:\n- name: env\n  uri: " + slow.url(world().repoPath("hostile-env")) + "\n");
  for (const char* kind : {"get", "create", "apply"}) {
    kubectl_.script(kind, "run", "env >\"$KUBECTL_STANDIN_DIR/env.$$\"\n");
  }

  auto running = startQuorvane(invocation({"-redis", (*server)->address()},
                                          {{"REDISCLI_AUTH", password}, {"QUORVANE_TEST_KEPT", "kept"}}));
  // The fetch worker lives while the server sleeps; its environment is read
  // from /proc then.
  const std::string workerMark = "QUORVANE_FETCH_WORKER=" + std::to_string(running->pid());
  std::string workerEnvironment;
  auto until = Clock::now() + 30s;
  while (workerEnvironment.empty() && Clock::now() < until) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string environment = readAll(entry.path() / "environ");
      if (environment.find(workerMark + '\0') != std::string::npos) workerEnvironment = environment;
    }
    std::this_thread::sleep_for(20ms);
  }
  Outcome outcome = running->wait();
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;

  ASSERT_FALSE(workerEnvironment.empty()) << "no fetch worker seen";
  EXPECT_THAT(workerEnvironment, Not(HasSubstr("REDISCLI_AUTH")));
  EXPECT_THAT(workerEnvironment, HasSubstr(std::string("QUORVANE_TEST_KEPT=kept") + '\0'));
  int recorded = 0;
  for (const auto& entry : fs::directory_iterator(kubectl_.directory())) {
    if (!entry.path().filename().string().starts_with("env.")) continue;
    ++recorded;
    std::string environment = readAll(entry.path());
    EXPECT_THAT(environment, Not(HasSubstr("REDISCLI_AUTH"))) << entry.path();
    EXPECT_THAT(environment, HasSubstr("\nQUORVANE_TEST_KEPT=kept\n")) << entry.path();
  }
  EXPECT_GE(recorded, 2);  // the namespace probe and the applies
}

}  // namespace
}  // namespace quorvane::testing
