/*
 * Runs a Redis master, its replica and three sentinels, and follows them through failovers.
 * start() brings them up in order of dependence, each through launch(), which records the
 * arguments by port so that restart() can use them again. A port identifies a process throughout:
 * kill() only empties its entry in processes_, while the port lists keep their order and contents.
 * The waiting methods poll with command(), which logs in just where the process demands a
 * password.
 */
#include "world/sentinel_servers.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "world/poll.h"
#include "world/redis_server.h"

namespace quorvane::testing {
namespace {

// Splits the text that redisCommand makes of an array reply; the final newline adds no empty
// entry, so "a\nb\n" gives two.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// A port that is free now and not one of `taken`.
int newPort(const std::vector<int>& taken) {
  // freePort() reserves nothing once it returns, so the kernel may offer a number that was already
  // handed out; it is then drawn again.
  while (true) {
    int port = freePort();
    if (std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
  }
}

}  // namespace

Result<std::unique_ptr<SentinelServers>> SentinelServers::start(const Options& options) {
  std::unique_ptr<SentinelServers> servers(new SentinelServers(options));
  const std::string directory = servers->dir_.path().string();
  std::vector<int> taken;
  auto dataServer = [&](const std::vector<std::string>& more) -> Result<int> {
    int port = newPort(taken);
    taken.push_back(port);
    const std::string name = std::to_string(port);
    std::filesystem::create_directories(directory + "/" + name);
    std::vector<std::string> arguments = {"--bind",       "127.0.0.1", "--port", name,
                                          "--save",       "",          "--appendonly", "no",
                                          "--dir",        directory + "/" + name,
                                          "--logfile",    directory + "/" + name + ".log"};
    if (!options.password.empty()) {
      // Both servers get both options, since a failover swaps their roles: the promoted one must
      // demand the password, and the old master must be able to present it.
      arguments.insert(arguments.end(), {"--requirepass", options.password, "--masterauth", options.password});
    }
    arguments.insert(arguments.end(), more.begin(), more.end());
    auto launched = servers->launch(port, arguments);
    if (!launched) return std::unexpected(launched.error());
    servers->serverPorts_.push_back(port);
    return port;
  };
  auto master = dataServer({});
  if (!master) return std::unexpected(master.error());
  // restart() removes these three words together, so they must stay adjacent and in this order.
  auto replica = dataServer({"--replicaof", "127.0.0.1", std::to_string(*master)});
  if (!replica) return std::unexpected(replica.error());
  // Started after the replica is in sync, a sentinel learns of it from its
  // first look at the master.
  if (!servers->waitForRole(*replica, "slave")) return fail("the replica never reached its master");

  for (int i = 0; i < 3; ++i) {
    int port = newPort(taken);
    taken.push_back(port);
    const std::string name = std::to_string(port);
    const std::string& master = options.masterName;
    // With a quorum of 2, two of the three sentinels must agree that the master is down. Two are
    // also the majority that a failover needs, so one sentinel may be dead. The monitor line
    // introduces the name that the later lines refer to.
    std::string config = "port " + name + "\nbind 127.0.0.1\ndir " + directory + "\nlogfile " + directory +
                         "/sentinel-" + name + ".log\n" + "sentinel monitor " + master + " 127.0.0.1 " +
                         std::to_string(servers->serverPorts_[0]) + " 2\n" + "sentinel down-after-milliseconds " +
                         master + " 1000\n" + "sentinel failover-timeout " + master + " 5000\n";
    if (!options.password.empty()) config += "sentinel auth-pass " + master + " " + options.password + "\n";
    // auth-pass above is for the data servers; requirepass guards the sentinel itself, and
    // sentinel-pass is what it presents to the other sentinels.
    if (options.sentinelsNeedPassword) {
      config += "requirepass " + options.password + "\nsentinel sentinel-pass " + options.password + "\n";
    }
    // Sentinel rewrites its configuration file with what it learns, so each one needs a file of
    // its own.
    const std::string file = directory + "/sentinel-" + name + ".conf";
    writeFile(file, config);
    servers->sentinelPorts_.push_back(port);
    auto launched = servers->launch(port, {file, "--sentinel"});
    if (!launched) return std::unexpected(launched.error());
  }
  for (int port : servers->sentinelPorts_) {
    bool ready = eventually([&] {
      auto reply = servers->command(port, {"sentinel", "master", options.masterName});
      if (!reply) return false;
      std::vector<std::string> fields = lines(*reply);
      std::map<std::string, std::string> values;
      // The reply alternates field names and values. An error reply is a single line and makes no
      // pair, so the lookups below give empty strings and the polling goes on.
      for (std::size_t i = 0; i + 1 < fields.size(); i += 2) values[fields[i]] = fields[i + 1];
      // A sentinel does not count itself, so 2 stands for all three.
      return values["num-slaves"] == "1" && values["num-other-sentinels"] == "2";
    });
    if (!ready) return fail("sentinel on port " + std::to_string(port) + " never saw the whole set-up");
  }
  return servers;
}

SentinelServers::~SentinelServers() {
  // Sentinels first, so that none reconfigures a server that is going away.
  for (int port : sentinelPorts_) kill(port);
  // The data servers still running are stopped here by the destructor of BackgroundProcess.
  processes_.clear();
}

Result<void> SentinelServers::launch(int port, const std::vector<std::string>& arguments) {
  // Recorded before the start, so the arguments are there for restart() even when this start
  // fails.
  arguments_[port] = arguments;
  auto process = startRedisProcess(port, arguments, dir_.path().string() + "/" + std::to_string(port) + ".out");
  if (!process) return std::unexpected(process.error());
  processes_[port] = std::move(*process);
  return {};
}

std::string SentinelServers::url(const std::string& userInfo, const std::string& tail) const {
  std::string text = "redis+sentinel://" + (userInfo.empty() ? "" : userInfo + "@");
  for (std::size_t i = 0; i < sentinelPorts_.size(); ++i) {
    text += (i == 0 ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(sentinelPorts_[i]);
  }
  return text + "/" + options_.masterName + tail;
}

// Gives 0 both for a port that was never launched and for a killed process; masterPort() relies on
// this to skip dead sentinels.
pid_t SentinelServers::pid(int port) const {
  auto found = processes_.find(port);
  return found == processes_.end() || !found->second ? 0 : found->second->pid();
}

void SentinelServers::kill(int port) {
  auto found = processes_.find(port);
  if (found == processes_.end() || !found->second) return;
  ::kill(found->second->pid(), SIGKILL);
  // The destructor reaps it (its SIGTERM finds nothing left to stop).
  found->second.reset();
}

Result<void> SentinelServers::restart(int port) {
  // Works on a copy that launch() then records in place of the old list, so a later restart() also
  // starts the server without --replicaof.
  std::vector<std::string> arguments = arguments_[port];
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--replicaof") {
      arguments.erase(arguments.begin() + static_cast<long>(i), arguments.begin() + static_cast<long>(i) + 3);
      break;
    }
  }
  return launch(port, arguments);
}

int SentinelServers::masterPort() const {
  for (int sentinel : sentinelPorts_) {
    if (pid(sentinel) == 0) continue;
    auto reply = command(sentinel, {"sentinel", "get-master-addr-by-name", options_.masterName});
    if (!reply) continue;
    std::vector<std::string> address = lines(*reply);
    // A known master comes as two lines, address and port. Nil or an error is one line, and the
    // next sentinel is asked.
    if (address.size() == 2) return std::stoi(address[1]);
  }
  return 0;
}

int SentinelServers::waitForNewMaster(int oldPort, double seconds) const {
  int found = 0;
  eventually(
      [&] {
        int port = masterPort();
        // A sentinel's word alone is not enough, so the server itself must confirm its role. The
        // short wait of 0.1 seconds lets the next round ask the sentinels afresh.
        if (port != 0 && port != oldPort && waitForRole(port, "master", 0.1)) found = port;
        return found != 0;
      },
      std::chrono::duration<double>(seconds));
  return found;
}

bool SentinelServers::waitForRole(int port, const std::string& role, double seconds) const {
  return eventually(
      [&] {
        auto reply = command(port, {"role"});
        if (!reply) return false;
        std::vector<std::string> fields = lines(*reply);
        if (fields.empty() || fields[0] != role) return false;
        // A replica's ROLE reply is "slave", the master's host, its port, the link state and an
        // offset, so the fourth line tells whether the link is up.
        return role != "slave" || (fields.size() > 3 && fields[3] == "connected");
      },
      std::chrono::duration<double>(seconds));
}

Result<std::string> SentinelServers::command(int port, const std::vector<std::string>& words) const {
  const bool sentinel = std::find(sentinelPorts_.begin(), sentinelPorts_.end(), port) != sentinelPorts_.end();
  // Redis answers AUTH with an error when no password is configured, and redisCommand would take
  // that for a refused login; hence no login to open sentinels.
  if (options_.password.empty() || (sentinel && !options_.sentinelsNeedPassword)) return redisCommand(port, words);
  return redisCommand(port, words, {"auth", options_.password});
}

}  // namespace quorvane::testing
