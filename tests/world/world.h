// The servers of one test program, shared by all its tests: each is started
// on 127.0.0.1 the first time a test asks for it, awaited until it answers,
// and stopped by process id when the program ends. A suite asks only for what
// it uses: a run over HTTP never starts sshd.
//
// Setup failures end the test program with a message (see servers.h): a test
// cannot run without its servers.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "world/binary.h"
#include "world/kube_apiserver.h"
#include "world/kubectl_standin.h"
#include "world/redis_server.h"
#include "world/servers.h"
#include "world/temp_dir.h"

namespace quorvane::testing {

// The user and password that privateHttp() demands.
inline constexpr const char* kHttpUser = "deploy";
inline constexpr const char* kHttpPassword = "s3cret";

class World {
 public:
  World() = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World();

  // The directory of the bare repositories that ssh() and http() serve,
  // readable by the user "git" that sshd runs git's commands as.
  const std::filesystem::path& repos();
  // repos()/NAME.git
  std::string repoPath(const std::string& name);

  // An ssh-agent holding one fresh key, which ssh() accepts.
  SshAgent& agent();
  // sshd serving repos() by absolute path to agent()'s key.
  SshGitServer& ssh();
  // Another sshd serving repos(), whose login with agent()'s key runs
  // `command` (a forced command; git's own command is in
  // $SSH_ORIGINAL_COMMAND) instead of git's. One server per distinct command.
  // A session still running when the program ends is killed with its
  // process group.
  SshGitServer& sshRunning(const std::string& command);
  // git http-backend serving repos(), open to all.
  HttpGitServer& http();
  // The same behind basic authentication as kHttpUser:kHttpPassword.
  HttpGitServer& privateHttp();
  // A redis-server without persistence.
  RedisServer& redis();
  // The API server that the real kubectl talks to (kube_apiserver.h).
  KubeApiServer& kubeApi();
  // Empties redis() (FLUSHALL); a failure ends the test program.
  void clearRedis();
  // Every key of redis() with its DUMP, the exact serialized value: equal
  // snapshots mean nothing was written. A failed command shows as "<error>".
  std::map<std::string, std::string> redisSnapshot();
  // The value of `key` in redis(), "(nil)" when there is none, or "<ERROR>"
  // when it could not be read.
  std::string redisValue(const std::string& key);

  // A HOME whose ~/.ssh/known_hosts trusts every sshd of this world.
  TempHome& home();
  // Rewrites that known_hosts: the world's servers and `moreLines`.
  void trustHosts(const std::vector<std::string>& moreLines = {});

  // A cache directory that lives as long as the program (the warm cache).
  const std::filesystem::path& cache();

  // What every run of the binary against this world gets: HOME (home()),
  // SSH_AUTH_SOCK (agent()), and none of the variables a test run must not
  // inherit from its caller (NAMESPACE, TAG, DEPLOY_REPO, DEPLOY_REF).
  Environment runEnvironment();

 private:
  std::vector<std::string> knownHostsLines() const;

  std::unique_ptr<TempDir> repos_;
  std::unique_ptr<SshAgent> agent_;
  std::unique_ptr<SshGitServer> ssh_;
  std::map<std::string, std::unique_ptr<SshGitServer>> commandSsh_;
  // Where the sessions of sshRunning's servers write their process ids, so
  // that a session still running (a forced command that sleeps) is ended
  // with the program rather than left behind.
  std::unique_ptr<TempDir> sessions_;
  std::unique_ptr<HttpGitServer> http_;
  std::unique_ptr<HttpGitServer> privateHttp_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<KubeApiServer> kubeApi_;
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<TempDir> cache_;
};

// The world of this test program.
World& world();

// A run of the binary in `workingDirectory` with `arguments`, against this
// world and the kubectl stand-in `kubectl`: world().runEnvironment(), then
// kubectl.environment(), then `environment` on top.
Invocation runInvocation(const KubectlStandIn& kubectl, std::vector<std::string> arguments,
                         const std::filesystem::path& workingDirectory,
                         const Environment& environment = {});
// The same against the real kubectl `kubectl` and its API server.
Invocation runInvocation(const RealKubectl& kubectl, std::vector<std::string> arguments,
                         const std::filesystem::path& workingDirectory,
                         const Environment& environment = {});

// Whether the suite runs with a warm object cache (QUORVANE_E2E_CACHE=warm,
// set by CMakeLists.txt for the second run of a repository suite).
bool warmCacheMode();

}  // namespace quorvane::testing
