// Redis Sentinel for the suites that follow a master through a failover: one
// master, one replica and three sentinels, all redis-server processes on free
// 127.0.0.1 ports, stopped by process id when the object goes away.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "world/servers.h"
#include "world/temp_dir.h"

namespace quorvane::testing {

class SentinelServers {
 public:
  struct Options {
    std::string masterName = "deploys";
    // Demanded by the master and the replica (and given by the sentinels and
    // the replica to them); empty: none.
    std::string password;
    // The sentinels demand the same password of their own clients.
    bool sentinelsNeedPassword = false;
  };

  // Starts the master, then the replica and waits until it is in sync, then
  // the sentinels (down-after-milliseconds 1000, failover-timeout 5000,
  // quorum 2), and waits until every sentinel knows the replica and the two
  // other sentinels. Errors: a server that did not start or answer within 30
  // seconds.
  [[nodiscard]] static Result<std::unique_ptr<SentinelServers>> start(const Options& options);
  SentinelServers(const SentinelServers&) = delete;
  SentinelServers& operator=(const SentinelServers&) = delete;
  ~SentinelServers();

  // "redis+sentinel://USERINFO@127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3/NAME"
  // followed by `tail` (e.g. "/2"); no "@" when `userInfo` is empty.
  std::string url(const std::string& userInfo = "", const std::string& tail = "") const;
  const std::vector<int>& sentinelPorts() const { return sentinelPorts_; }
  // The ports of the two data servers, the first master first.
  const std::vector<int>& serverPorts() const { return serverPorts_; }
  pid_t pid(int port) const;

  // The port of the master that the first sentinel still running names, or 0.
  int masterPort() const;
  // Waits up to `seconds` until the sentinels name a master other than
  // `oldPort` and that server's ROLE says "master"; returns its port, or 0.
  int waitForNewMaster(int oldPort, double seconds = 30) const;
  // Waits up to `seconds` until the server on `port` says ROLE `role`
  // ("master", "slave") and, for a replica, its link to the master is up.
  bool waitForRole(int port, const std::string& role, double seconds = 30) const;

  // Kills the server or sentinel on `port` (SIGKILL) and reaps it.
  void kill(int port);
  // Starts the data server of `port` again as it was first started, but as
  // a master of its own (an old master that comes back), and waits until it
  // answers.
  [[nodiscard]] Result<void> restart(int port);

  // redisCommand to the process on `port`, logged in with the password when
  // the process demands one.
  [[nodiscard]] Result<std::string> command(int port, const std::vector<std::string>& words) const;

 private:
  explicit SentinelServers(const Options& options) : options_(options) {}
  [[nodiscard]] Result<void> launch(int port, const std::vector<std::string>& arguments);
  Options options_;
  TempDir dir_;
  std::vector<int> serverPorts_;
  std::vector<int> sentinelPorts_;
  std::map<int, std::vector<std::string>> arguments_;
  std::map<int, std::unique_ptr<BackgroundProcess>> processes_;
};

}  // namespace quorvane::testing
