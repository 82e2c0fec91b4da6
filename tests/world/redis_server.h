// Servers for the suites that talk to Redis, all on 127.0.0.1: a real
// redis-server on a free port, and a socket that accepts connections and
// never answers. Each is stopped when its object goes away. Every
// redis-server of the tests (Sentinel's too) starts through
// startRedisProcess and is spoken to through redisCommand.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "world/servers.h"
#include "world/temp_dir.h"

namespace quorvane::testing {

// Starts redis-server with `arguments`, which make it listen on
// 127.0.0.1:`port`, its output appended to `logFile`, and waits up to 30
// seconds until it answers (any reply but LOADING: NOAUTH too). Errors: the
// server exited, or never answered.
[[nodiscard]] Result<std::unique_ptr<BackgroundProcess>> startRedisProcess(
    int port, const std::vector<std::string>& arguments, const std::string& logFile);

// Runs one command on a fresh connection to 127.0.0.1:`port`, after the
// command `login` (such as {"auth", PASSWORD}) when it is not empty, the words
// going out byte for byte. The reply as text: a string or status as it is,
// an integer in decimal, nil as "(nil)", an array as its elements each
// followed by "\n", an error reply as "(error) TEXT". Errors: the
// connection's failure, or a login that was refused ("auth: ...").
[[nodiscard]] Result<std::string> redisCommand(int port, const std::vector<std::string>& words,
                                               const std::vector<std::string>& login = {});

// A redis-server child without persistence, working in a temporary directory.
class RedisServer {
 public:
  // Starts redis-server with `extraArguments` appended to its command line
  // (e.g. {"--requirepass", "secret"}). Errors: as startRedisProcess.
  [[nodiscard]] static Result<std::unique_ptr<RedisServer>> start(
      const std::vector<std::string>& extraArguments = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The server's process, for tests that stop or kill it from outside; 0
  // once killed.
  pid_t pid() const;

  // Kills the server at once (SIGKILL) and reaps it; idempotent.
  void kill();

  // Makes command() log in first (AUTH with `user` when it is not empty),
  // for a server started with a password or ACL users.
  void setClientLogin(const std::string& user, const std::string& password) {
    loginUser_ = user;
    loginPassword_ = password;
  }

  // redisCommand on this server, logged in as setClientLogin said.
  [[nodiscard]] Result<std::string> command(const std::vector<std::string>& words) const;

 private:
  RedisServer() = default;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
  std::string loginUser_;
  std::string loginPassword_;
};

// A listening socket on 127.0.0.1 whose connections complete but are never
// read from or answered.
class SilentServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<SilentServer>> start();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  SilentServer(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

}  // namespace quorvane::testing
