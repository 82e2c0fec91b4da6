// Servers for the suites that talk to Redis, all on 127.0.0.1: a real
// redis-server on a free port, and a socket that accepts connections and
// never answers. Each is stopped when its object goes away.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/error.h"

namespace quorvane::testing {

// A redis-server child without persistence, working in a temporary directory.
class RedisServer {
 public:
  // Starts redis-server with `extraArguments` appended to its command line
  // (e.g. {"--requirepass", "secret"}) and waits up to 10 seconds until it
  // answers. Errors: the server could not be started or never answered.
  [[nodiscard]] static Result<std::unique_ptr<RedisServer>> start(
      const std::vector<std::string>& extraArguments = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The server's process, for tests that stop or kill it from outside.
  pid_t pid() const { return pid_; }

  // Kills the server at once (SIGKILL) and reaps it; idempotent.
  void kill();

  // Makes command() log in first (AUTH with `user` when it is not empty),
  // for a server started with a password or ACL users.
  void setClientLogin(const std::string& user, const std::string& password) {
    loginUser_ = user;
    loginPassword_ = password;
  }

  // Runs one command on a fresh connection, the words going out byte for
  // byte. The reply as text: a string or status as it is, an integer in
  // decimal, nil as "(nil)", an array as its elements each followed by "\n",
  // an error reply as "(error) TEXT". Errors: the connection's failure.
  [[nodiscard]] Result<std::string> command(const std::vector<std::string>& words) const;

 private:
  RedisServer(pid_t pid, int port, std::string directory)
      : pid_(pid), port_(port), directory_(std::move(directory)) {}
  pid_t pid_;
  int port_;
  std::string directory_;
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

// The names these servers had before every test helper moved into
// quorvane::testing.
namespace quorvane::e2e {
using testing::RedisServer;
using testing::SilentServer;
}  // namespace quorvane::e2e
