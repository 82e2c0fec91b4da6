// Whole deployment runs of the built binary while something around it fails:
// Redis, the Git servers, kubectl and the file system. Every row states what
// the run must do: its exit status, its last log line, the state entries it
// leaves, which manifests reached kubectl and whether an artifact was written.
//
// The run deploys a local manifest and two repositories: "one" with one
// manifest and "two" with two, so the applies come in the order local, one-a,
// two-a, two-b. A fault at the third apply thus hits the second repository
// after the first was fully deployed and recorded.
//
// The suite runs twice (see CMakeLists.txt): QUORVANE_E2E_CACHE=cold gives
// every run an empty object cache of its own, =warm one cache for all runs,
// brought up to date with the configured repositories right before each run
// (as far as the row's servers allow).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>

#include "world/binary.h"
#include "world/kubectl_standin.h"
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

// Incompressible filler, so that a pack is large enough to be cut halfway.
std::string noise(std::size_t size) {
  std::string text;
  std::uint64_t x = 88172645463325252ull;
  while (text.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text += std::to_string(x);
  }
  return text;
}

// The repositories every row deploys, in the world's repository directory;
// their heads.
struct Heads {
  std::string one, two, big;
};

const Heads& heads() {
  static const Heads built = [] {
    std::string root = world().repos().string();
    std::string filler = noise(64 * 1024);
    Heads heads;
    heads.one = SourceRepo(root, "one").commit({{"k8s/a.yaml", "name: one-a\n"}, {"data.bin", filler}});
    heads.two = SourceRepo(root, "two").commit(
        {{"k8s/a.yaml", "name: two-a\n"}, {"k8s/b.yaml", "name: two-b\n"}, {"data.bin", filler + "2"}});
    // 256 KiB of manifest: larger than the file size limit of the rows that
    // fill the disk, while its pack stays tiny.
    heads.big = SourceRepo(root, "big").commit(
        {{"k8s/big.yaml", "name: big\n" + std::string(256 * 1024, '#')}});
    return heads;
  }();
  return built;
}

struct Repo {
  std::string name;
  std::string url;
};

// One run of the tool, as a row's setup shapes it.
struct FaultRun {
  FaultRun() : kubectl(workspace.kubectl()), wd(workspace.workDir()), baseDir(workspace.baseDir()) {
    // Some rows break a server on purpose: a failed warm-up is theirs.
    workspace.useObjectCache(true);
    workspace.write("k8s/local.yaml", "name: local\n");
    repos = {{"one", world().http().url("one.git")}, {"two", world().http().url("two.git")}};
    redis = &world().redis();
    redisAddress = world().redis().address();
  }

  Outcome execute() {
    std::string entries;
    for (const Repo& repo : repos) entries += "- name: " + repo.name + "\n  uri: " + repo.url + "\n";
    writeFile((wd / "config.yaml").string(),
              repositoriesConfig(baseDir, true, entries, lockWait.empty() ? "" : "lockWait: " + lockWait + "\n"));
    std::vector<std::string> arguments = {"-config", "config.yaml", "-artifact", artifact};
    if (!redisAddress.empty()) arguments.insert(arguments.end(), {"-redis", redisAddress});
    Invocation invocation = workspace.invocation(std::move(arguments), environment);
    if (shellPrefix.empty()) return runQuorvane(invocation);
    // The prefix (a ulimit, say) applies to the tool alone, through exec.
    invocation.arguments.insert(invocation.arguments.begin(),
                                {"-c", shellPrefix + "exec \"$0\" \"$@\"", QUORVANE_BINARY});
    return runProgram("/bin/bash", invocation);
  }

  // The state entry of a configured repository, "(nil)" when there is none.
  std::string entry(const std::string& name) const {
    for (const Repo& repo : repos) {
      if (repo.name != name) continue;
      auto value = redis->command({"get", "quorvane/dev/" + repo.url});
      return value ? *value : "<" + value.error().message + ">";
    }
    return "<not configured>";
  }

  // The "name:" of every manifest handed to `kubectl apply`, in order.
  std::vector<std::string> applied() const {
    std::vector<std::string> names;
    for (const auto& call : workspace.applies()) {
      std::string text = call.file.value_or("name: <missing>\n");
      std::size_t start = text.find("name: ");
      std::size_t end = text.find('\n', start);
      names.push_back(start == std::string::npos ? "<unnamed>" : text.substr(start + 6, end - start - 6));
    }
    return names;
  }

  Workspace workspace;
  const KubectlStandIn& kubectl;
  const fs::path wd;
  std::string baseDir;
  std::vector<Repo> repos;
  Environment environment;
  std::string shellPrefix;
  std::string artifact = "deployed.yaml";
  std::string redisAddress;
  std::string lockWait;
  RedisServer* redis;  // where entries are read after the run
  std::vector<std::shared_ptr<void>> keep;  // servers a row started for itself
  std::function<void(FaultRun&)> afterRun;  // e.g. bring a stopped server back
};

struct Fault {
  std::string name;
  std::function<void(FaultRun&)> setup;
  int status;
  std::string fatal;                      // regular expression for the last log line
  std::vector<std::string> recorded;      // repositories whose entries hold their commit
  std::vector<std::string> applied;       // manifests that reached kubectl, in order
  bool artifact = false;
  // A bound for a run that must not hang, generous for a busy machine.
  int maxSeconds = 30;
  // Redis died or froze under the run, so the release of its deployment lock
  // could not reach it: the lease then ends on its own.
  bool lockMayRemain = false;
};

// A run of another machine holding the deployment lock of dev, as its key tells.
const std::string kOtherHolder = "host=elsewhere pid=4242 since=1700000000 token=0123456789abcdef";
const std::string kOtherHolderShown = "elsewhere pid 4242 since [0-9/]{10} [0-9:]{8}";

// Holds the lock of a directory, as another run on this machine would.
std::shared_ptr<void> lockDirectory(const std::string& directory) {
  fs::create_directories(directory);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + directory);
  return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
}

std::unique_ptr<RedisServer> startRedis(const std::vector<std::string>& arguments) {
  auto started = RedisServer::start(arguments);
  if (!started) throw std::runtime_error(started.error().message);
  return std::move(*started);
}

// A Unix socket file whose listener is gone: connecting is refused.
std::string deadSocket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind " + path.string());
  }
  ::close(fd);
  return path.string();
}

std::string hashOf(const std::string& repo) {
  if (repo == "one") return heads().one;
  if (repo == "two") return heads().two;
  return heads().big;
}

const std::string kFailTwo = "Failure while cloning files for (http|ssh)://(git@)?127\\.0\\.0\\.1:[0-9]+/[^ ]*two[^ ]*: ";

std::vector<Fault> faults() {
  const std::vector<std::string> all = {"local", "one-a", "two-a", "two-b"};
  const std::vector<std::string> upToTwo = {"local", "one-a", "two-a"};
  const std::vector<std::string> localOne = {"local", "one-a"};
  return {
      // --- Redis --------------------------------------------------------
      {"RedisRefusedAtStart",
       [](FaultRun& run) { run.redisAddress = "127.0.0.1:" + std::to_string(freePort()); },
       1, "Failed to connect to redis: .*(refused|Connection refused).*", {}, {}},
      {"RedisKilledWhileApplyingTheSecondRepository",
       [](FaultRun& run) {
         // Appending every write to disk, so that what was recorded before
         // the kill can be read back from a new server on the same data.
         auto data = std::make_shared<TempDir>();
         std::vector<std::string> persist = {"--dir", data->path().string(), "--appendonly", "yes",
                                             "--appendfsync", "always"};
         auto server = std::shared_ptr<RedisServer>(startRedis(persist));
         run.keep = {data, server};
         run.redis = server.get();
         run.redisAddress = server->address();
         run.kubectl.script("apply", "run", "kill -KILL " + std::to_string(server->pid()), 3);
         run.afterRun = [persist](FaultRun& run) {
           auto again = std::shared_ptr<RedisServer>(startRedis(persist));
           run.keep.push_back(again);
           run.redis = again.get();
         };
       },
       1, "Failed to record the deployed commit of .*two.* in redis: .*", {"one"}, all, false, 30, true},
      {"RedisHangsWhileApplyingTheSecondRepository",
       [](FaultRun& run) {
         auto server = std::shared_ptr<RedisServer>(startRedis({}));
         run.keep = {server};
         run.redis = server.get();
         run.redisAddress = server->address();
         run.kubectl.script("apply", "run", "kill -STOP " + std::to_string(server->pid()), 3);
         run.afterRun = [server](FaultRun&) { ::kill(server->pid(), SIGCONT); };
       },
       // The SET went out before the server stopped, so the server carries it
       // out once it runs again: the entry then names what was applied.
       1, "Failed to record the deployed commit of .*two.* in redis: .*(timeout|timed out).*",
       {"one", "two"}, all, false, 30, true},
      {"RedisAcceptsAndNeverAnswers",
       [](FaultRun& run) {
         auto silent = SilentServer::start();
         if (!silent) throw std::runtime_error(silent.error().message);
         run.redisAddress = (*silent)->address();
         run.keep = {std::shared_ptr<SilentServer>(std::move(*silent))};
       },
       1, "Failed to connect to redis: .*(timeout|timed out).*", {}, {}},
      {"RedisDemandsAPassword",
       [](FaultRun& run) {
         auto server = std::shared_ptr<RedisServer>(startRedis({"--requirepass", "secret"}));
         run.keep = {server};
         run.redisAddress = server->address();
         run.redisAddress = server->address();
         run.redis = &world().redis();
       },
       1, "Failed to connect to redis: NOAUTH.*", {}, {}},
      {"RedisRefusesThePassword",
       [](FaultRun& run) {
         auto server = std::shared_ptr<RedisServer>(startRedis({"--requirepass", "secret"}));
         run.keep = {server};
         run.redisAddress = "redis://:wrong@" + server->address();
         run.redis = &world().redis();
       },
       1, "Failed to connect to redis: WRONGPASS invalid username-password pair or user is disabled\\.", {},
       {}},

      // --- Locks and signals ----------------------------------------------
      {"DeploymentLockHeldPastLockWait",
       [](FaultRun& run) {
         run.lockWait = "1s";
         if (!world().redis().command({"set", "quorvane-lock/dev", kOtherHolder})) {
           throw std::runtime_error("cannot plant the lock");
         }
       },
       1, "Could not take the deployment lock of dev within 1s: held by " + kOtherHolderShown, {}, {},
       false, 30, true},
      {"DeploymentLockTakenOverDuringAnApply",
       [](FaultRun& run) {
         // Another run takes the lock while kubectl applies "one": the next
         // kubectl command must not come.
         run.kubectl.script("apply", "run",
                            "redis-cli -p " + std::to_string(world().redis().port()) +
                                " set quorvane-lock/dev '" + kOtherHolder + "' >/dev/null",
                            2);
         // Longer than a renewal period (5 s) and then some: the renewal
         // finds the other holder even when it comes late.
         run.kubectl.script("apply", "sleep", "11", 2);
       },
       1, "Lost the deployment lock of dev: the lease expired and the lock was taken by " + kOtherHolderShown,
       {}, localOne, false, 30, true},
      {"StoppedBySigtermDuringAnApply",
       [](FaultRun& run) {
         run.kubectl.script("apply", "run", "kill -TERM $KUBECTL_STANDIN_CALLER", 3);
         run.kubectl.script("apply", "sleep", "30", 3);
       },
       // Ended well before kubectl's 30 seconds.
       1, "Stopped by signal: terminated", {"one"}, upToTwo, false, 20},
      {"WorkDirectoryInUsePastLockWait",
       [](FaultRun& run) {
         run.lockWait = "1s";
         run.keep = {lockDirectory(run.baseDir)};
       },
       1, "Could not take the work directory .*/base/ within 1s: in use by another run", {}, {}},

      // --- Git ----------------------------------------------------------
      {"SshServerKilledDuringTheClone",
       [](FaultRun& run) {
         // The session runs the real upload-pack, but its connection is
         // killed once 1500 bytes of the answer went out
         // (byte by byte: a buffering filter would hold the answer back).
         SshGitServer& server = world().sshRunning(
             "eval \\\"$SSH_ORIGINAL_COMMAND\\\" | dd bs=1 count=1500 status=none; kill -KILL $PPID");
         run.repos[1].url = server.url(world().repoPath("two"));
       },
       1, kFailTwo + ".+", {"one"}, localOne},
      {"HttpServerAnswers500",
       [](FaultRun& run) { run.repos[1].url = world().http().url("_fault/500/two.git"); },
       1, kFailTwo + ".*500.*", {"one"}, localOne},
      {"HttpServerClosesHalfwayThroughThePack",
       [](FaultRun& run) { run.repos[1].url = world().http().url("_fault/cut/two.git"); },
       1, kFailTwo + ".+", {"one"}, localOne},
      {"UnknownSshHostKey",
       [](FaultRun& run) {
         world().home().setKnownHosts({});
         run.repos[1].url = world().ssh().url(world().repoPath("two"));
       },
       1, kFailTwo + "ssh: host key for \\[127\\.0\\.0\\.1\\]:[0-9]+ is not in .*known_hosts",
       {"one"}, localOne},
      {"ChangedSshHostKey",
       [](FaultRun& run) {
         // Another ed25519 key under the server's name.
         std::string line = world().ssh().knownHostsLine();
         std::string name = line.substr(0, line.find(' '));
         std::string other = world().agent().publicKey();
         other = other.substr(0, other.find(' ', other.find(' ') + 1));
         world().home().setKnownHosts({name + " " + other});
         run.repos[1].url = world().ssh().url(world().repoPath("two"));
       },
       1, kFailTwo + "ssh: host key for .* does not match .*", {"one"}, localOne},
      {"AgentSocketWithoutAgent",
       [](FaultRun& run) {
         run.environment["SSH_AUTH_SOCK"] = deadSocket(run.wd / "agent.sock");
       },
       1, "Failure while cloning files for .*one.*: Failed to connect to SSH agent: .*refused",
       {}, {"local"}},
      {"RepositoryDeletedBetweenTwoRuns",
       [](FaultRun& run) {
         std::string copy = world().repos().string() + "/gone.git";
         fs::remove_all(copy);
         fs::copy(world().repos() / "two.git", copy, fs::copy_options::recursive);
         run.repos[1].url = world().http().url("gone.git");
         Outcome first = run.execute();
         if (first.exitStatus != 0) throw std::runtime_error("first run failed:\n" + first.errors);
         fs::remove(run.wd / run.artifact);
         fs::remove_all(copy);
       },
       // The entry of the vanished repository still names what is deployed.
       1, "Failure while cloning files for .*gone.git: .+", {"one", "two"},
       {"local", "one-a", "two-a", "two-b", "local"}},
      {"UpdateToAHashThatDoesNotExist",
       [](FaultRun& run) {
         run.environment["DEPLOY_REPO"] = "two";
         run.environment["DEPLOY_REF"] = std::string(40, 'a');
       },
       1, kFailTwo + "Could not find commit", {"one"}, localOne},
      {"UpdateToAReferenceThatDoesNotExist",
       [](FaultRun& run) {
         run.environment["DEPLOY_REPO"] = "two";
         run.environment["DEPLOY_REF"] = "refs/tags/missing";
       },
       1, kFailTwo + ".*refs/tags/missing.*", {"one"}, localOne},
      {"HttpsCaBundleMissing",
       [](FaultRun& run) {
         run.environment["GIT_SSL_CAINFO"] = (run.wd / "missing-ca.pem").string();
         run.repos[1].url = "https://127.0.0.1:" + std::to_string(freePort()) + "/two.git";
       },
       1,
       "Failure while cloning files for https://127\\.0\\.0\\.1:[0-9]+/two\\.git: Cannot use the CA bundle "
       ".*/missing-ca\\.pem named by GIT_SSL_CAINFO: open .*/missing-ca\\.pem: no such file or directory",
       {"one"}, localOne},

      // --- kubectl ------------------------------------------------------
      {"KubectlMissingFromPath",
       [](FaultRun& run) { run.environment["PATH"] = (run.wd / "empty-bin").string(); },
       1, "exec: \"kubectl\": executable file not found in \\$PATH", {}, {}},
      {"KubectlFailsOnTheThirdManifest",
       [](FaultRun& run) { run.kubectl.script("apply", "status", "1", 3); },
       1, kFailTwo + "exit status 1", {"one"}, upToTwo},
      {"KubectlKilledBySignal",
       [](FaultRun& run) { run.kubectl.script("apply", "signal", "KILL", 3); },
       1, kFailTwo + "signal: killed", {"one"}, upToTwo},
      {"KubectlWritesMegabytesToBothStreams",
       [](FaultRun& run) {
         run.kubectl.script("apply", "stdout", std::string(4 << 20, 'o') + "\n");
         run.kubectl.script("apply", "stderr", std::string(4 << 20, 'e') + "\n");
       },
       0, "", {"one", "two"}, all, true},

      // --- Files --------------------------------------------------------
      {"ManifestFolderIsAFile",
       [](FaultRun& run) {
         fs::remove_all(run.wd / "k8s");
         writeFile((run.wd / "k8s").string(), "not a folder\n");
       },
       1, "open k8s: not a directory", {}, {}},
      {"LocalManifestIsADanglingSymlink",
       [](FaultRun& run) { fs::create_symlink("nowhere.yaml", run.wd / "k8s" / "x.yaml"); },
       1, "Failed to apply kubernetes config: Failed to read file k8s/x.yaml: .*no such file.*",
       {}, {"local"}},
      {"BaseDirBelowARegularFile",
       [](FaultRun& run) {
         writeFile((run.wd / "plain").string(), "a file\n");
         run.baseDir = (run.wd / "plain" / "base").string() + "/";
       },
       1, "Failed to apply kubernetes config: Failed to create temp file: .*not a directory", {},
       {}},
      {"DiskFullWhileRenderingALocalManifest",
       [](FaultRun& run) {
         writeFile((run.wd / "k8s" / "local.yaml").string(),
                   "name: local\n" + std::string(256 * 1024, '#') + "\n");
         run.shellPrefix = "ulimit -f 128; ";
       },
       1, "Failed to apply kubernetes config: Failed to render template: write .*: file too large",
       {}, {}},
      {"DiskFullWhileExtractingAFile",
       [](FaultRun& run) {
         run.repos[1] = Repo{"big", world().http().url("big.git")};
         run.shellPrefix = "ulimit -f 128; ";
       },
       1, "Failure while cloning files for .*big.git: write .*big.yaml: file too large", {"one"},
       localOne},
      {"ArtifactInAMissingDirectory",
       [](FaultRun& run) { run.artifact = "missing/dir/deployed.yaml"; },
       1, ".*missing/dir/deployed.yaml.*no such file or directory.*", {"one", "two"}, all},
  };
}

class FaultTest : public ::testing::TestWithParam<Fault> {
 protected:
  static void SetUpTestSuite() {
    heads();
    // Before any row empties known_hosts: a server started later would add
    // itself back.
    world().ssh();
  }
  void SetUp() override {
    world().clearRedis();
    world().trustHosts();
  }
};

TEST_P(FaultTest, StopsCleanlyAndKeepsTheRecordOfWhatWasDeployed) {
  const Fault& fault = GetParam();
  FaultRun run;
  fault.setup(run);
  auto started = Clock::now();
  Outcome outcome = run.execute();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  if (run.afterRun) run.afterRun(run);

  EXPECT_EQ(outcome.signal, 0) << outcome.errors.substr(0, 4000);
  EXPECT_EQ(outcome.exitStatus, fault.status) << outcome.errors.substr(0, 4000);
  EXPECT_LE(seconds, fault.maxSeconds);
  auto messages = outcome.logMessages();
  if (!fault.fatal.empty()) {
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(std::regex_match(messages.back(), std::regex(fault.fatal)))
        << "last line: " << messages.back();
  }
  for (const Repo& repo : run.repos) {
    bool recorded = std::find(fault.recorded.begin(), fault.recorded.end(), repo.name) !=
                    fault.recorded.end();
    EXPECT_EQ(run.entry(repo.name), recorded ? hashOf(repo.name) : "(nil)") << repo.name;
  }
  EXPECT_EQ(run.applied(), fault.applied);
  EXPECT_EQ(fs::exists(run.wd / run.artifact), fault.artifact);
  if (!run.redisAddress.empty() && !fault.lockMayRemain) {
    // Released however the run ended.
    auto lock = run.redis->command({"get", "quorvane-lock/dev"});
    EXPECT_EQ(lock.value_or("<" + lock.error().message + ">"), "(nil)");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FaultTest, ::testing::ValuesIn(faults()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane::testing
