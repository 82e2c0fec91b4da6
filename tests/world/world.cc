/*
 * Holds the servers and directories that the tests of one program share, each made on first use
 * and then kept. Getters call each other for what they depend on: an SSH server first needs the
 * agent's key, and the run environment needs the home and the agent. Starting an SSH server also
 * refreshes the known hosts of the shared home. invocationWith() finally combines that environment
 * with kubectl's and the test's.
 */
#include "world/world.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>

namespace quorvane::testing {

// The body runs before the members are destroyed, so the file of recorded session pids still
// exists here.
World::~World() {
  if (!sessions_) return;
  // Each session's shell leads a process group of its own (sshd starts it in
  // a new session), so the group takes what it started with it.
  std::ifstream pids(sessions_->path() / "pids");
  for (pid_t pid; pids >> pid;) {
    // Negating the pid addresses the group. The bound matters: 0 would signal this program's own
    // group, and -1 every process it may signal.
    if (pid > 1) ::kill(-pid, SIGKILL);
  }
}

const std::filesystem::path& World::repos() {
  if (!repos_) {
    repos_ = std::make_unique<TempDir>();
    // A new TempDir is open to its owner alone, but the SSH server reads the repositories as the
    // user "git".
    std::filesystem::permissions(repos_->path(), std::filesystem::perms(0755));
  }
  return repos_->path();
}

std::string World::repoPath(const std::string& name) { return (repos() / (name + ".git")).string(); }

SshAgent& World::agent() {
  if (!agent_) agent_ = std::make_unique<SshAgent>();
  return *agent_;
}

SshGitServer& World::ssh() {
  if (!ssh_) {
    // The server must be stored before trustHosts(), because knownHostsLines() reads its host key
    // from the member.
    ssh_ = std::make_unique<SshGitServer>(std::vector<std::string>{agent().publicKey()});
    trustHosts();
  }
  return *ssh_;
}

// Keeps one server per distinct command text. sshd runs this forced command whatever the client
// asks for. The text ends up inside double quotes in an authorized_keys line, so double quotes of
// its own need a backslash.
SshGitServer& World::sshRunning(const std::string& command) {
  auto& server = commandSsh_[command];
  if (!server) {
    if (!sessions_) {
      sessions_ = std::make_unique<TempDir>();
      // The sessions run as the user "git".
      std::filesystem::permissions(sessions_->path(), std::filesystem::perms::all);
    }
    // $$ is the pid of the session's shell, appended before the command starts so that the
    // destructor can find sessions that are still hanging.
    const std::string recorded = "echo $$ >> " + (sessions_->path() / "pids").string() + "; " + command;
    server = std::make_unique<SshGitServer>(
        std::vector<std::string>{"command=\"" + recorded + "\" " + agent().publicKey()});
    trustHosts();
  }
  return *server;
}

HttpGitServer& World::http() {
  if (!http_) http_ = std::make_unique<HttpGitServer>(repos().string());
  return *http_;
}

HttpGitServer& World::privateHttp() {
  if (!privateHttp_) {
    privateHttp_ = std::make_unique<HttpGitServer>(repos().string(), kHttpUser, kHttpPassword);
  }
  return *privateHttp_;
}

RedisServer& World::redis() {
  if (!redis_) {
    auto started = RedisServer::start();
    if (!started) failSetup(started.error().message);
    redis_ = std::move(*started);
  }
  return *redis_;
}

KubeApiServer& World::kubeApi() {
  if (!kubeApi_) kubeApi_ = std::make_unique<KubeApiServer>();
  return *kubeApi_;
}

void World::clearRedis() {
  auto reply = redis().command({"flushall"});
  if (!reply) failSetup("flushall: " + reply.error().message);
}

// An error comes back as "<message>", so a failed comparison in a test shows its cause.
std::string World::redisValue(const std::string& key) {
  auto value = redis().command({"get", key});
  return value ? *value : "<" + value.error().message + ">";
}

// Uses DUMP because it serializes a value of whatever type, so two snapshots can be compared
// without knowing the types.
std::map<std::string, std::string> World::redisSnapshot() {
  std::map<std::string, std::string> snapshot;
  auto keys = redis().command({"keys", "*"});
  if (!keys) return {{"<error>", keys.error().message}};
  std::size_t start = 0;
  // Takes one key per line feed: "a\nb\n" gives a and b, and an empty reply gives an empty map.
  for (std::size_t end; (end = keys->find('\n', start)) != std::string::npos; start = end + 1) {
    std::string name = keys->substr(start, end - start);
    auto dumped = redis().command({"dump", name});
    snapshot[name] = dumped ? *dumped : "<error>";
  }
  return snapshot;
}

// Lists servers that have already started and starts none itself.
std::vector<std::string> World::knownHostsLines() const {
  std::vector<std::string> lines;
  if (ssh_) lines.push_back(ssh_->knownHostsLine());
  for (const auto& [command, server] : commandSsh_) lines.push_back(server->knownHostsLine());
  return lines;
}

TempHome& World::home() {
  if (!home_) home_ = std::make_unique<TempHome>(knownHostsLines());
  return *home_;
}

// The list is rebuilt on each call and `moreLines` is not remembered, so an SSH server started
// afterwards sets the known hosts without them. Start the servers first, then add extra lines.
void World::trustHosts(const std::vector<std::string>& moreLines) {
  std::vector<std::string> lines = knownHostsLines();
  lines.insert(lines.end(), moreLines.begin(), moreLines.end());
  home().setKnownHosts(lines);
}

const std::filesystem::path& World::cache() {
  if (!cache_) cache_ = std::make_unique<TempDir>();
  return cache_->path();
}

Environment World::runEnvironment() {
  return {{"HOME", home().path()},         {"SSH_AUTH_SOCK", agent().socketPath()},
          {"NAMESPACE", std::nullopt},     {"TAG", std::nullopt},
          {"DEPLOY_REPO", std::nullopt},   {"DEPLOY_REF", std::nullopt}};
}

World& world() {
  // Destroyed when the program ends, after the last test: the servers stop
  // then, and their directories go.
  static World theWorld;
  return theWorld;
}

namespace {

// Later entries win: the world's, then kubectl's, then the test's. A test passing TAG=v2 thus
// replaces the empty TAG entry of runEnvironment().
Invocation invocationWith(const std::map<std::string, std::string>& kubectlEnvironment,
                          std::vector<std::string> arguments, const std::filesystem::path& workingDirectory,
                          const Environment& environment) {
  Invocation invocation;
  invocation.arguments = std::move(arguments);
  invocation.environment = world().runEnvironment();
  for (const auto& [name, value] : kubectlEnvironment) invocation.environment[name] = value;
  for (const auto& [name, value] : environment) invocation.environment[name] = value;
  invocation.workingDirectory = workingDirectory;
  return invocation;
}

}  // namespace

Invocation runInvocation(const KubectlStandIn& kubectl, std::vector<std::string> arguments,
                         const std::filesystem::path& workingDirectory,
                         const Environment& environment) {
  return invocationWith(kubectl.environment(), std::move(arguments), workingDirectory, environment);
}

Invocation runInvocation(const RealKubectl& kubectl, std::vector<std::string> arguments,
                         const std::filesystem::path& workingDirectory,
                         const Environment& environment) {
  return invocationWith(kubectl.environment(), std::move(arguments), workingDirectory, environment);
}

// Anything but exactly "warm", an unset variable included, means cold caches.
bool warmCacheMode() {
  const char* mode = std::getenv("QUORVANE_E2E_CACHE");
  return mode != nullptr && std::string(mode) == "warm";
}

}  // namespace quorvane::testing
