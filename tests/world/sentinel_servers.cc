#include "world/sentinel_servers.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "store/redis_connection.h"

namespace quorvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using quorvane::testing::BackgroundProcess;

std::string replyText(const RedisReply& reply) {
  switch (reply.kind) {
    case RedisReply::Kind::text:
      return reply.text;
    case RedisReply::Kind::integer:
      return std::to_string(reply.integer);
    case RedisReply::Kind::array: {
      std::string text;
      for (const RedisReply& element : reply.elements) text += replyText(element) + "\n";
      return text;
    }
    case RedisReply::Kind::nil:
      break;
  }
  return "(nil)";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// Polls `ready` every 50 ms for up to `seconds`.
template <class Ready>
bool within(double seconds, Ready ready) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A port that is free now and not one of `taken`.
int newPort(const std::vector<int>& taken) {
  while (true) {
    int port = quorvane::testing::freePort();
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
    std::string config = "port " + name + "\nbind 127.0.0.1\ndir " + directory + "\nlogfile " + directory +
                         "/sentinel-" + name + ".log\n" + "sentinel monitor " + master + " 127.0.0.1 " +
                         std::to_string(servers->serverPorts_[0]) + " 2\n" + "sentinel down-after-milliseconds " +
                         master + " 1000\n" + "sentinel failover-timeout " + master + " 5000\n";
    if (!options.password.empty()) config += "sentinel auth-pass " + master + " " + options.password + "\n";
    if (options.sentinelsNeedPassword) {
      config += "requirepass " + options.password + "\nsentinel sentinel-pass " + options.password + "\n";
    }
    const std::string file = directory + "/sentinel-" + name + ".conf";
    quorvane::testing::writeFile(file, config);
    servers->sentinelPorts_.push_back(port);
    auto launched = servers->launch(port, {file, "--sentinel"});
    if (!launched) return std::unexpected(launched.error());
  }
  for (int port : servers->sentinelPorts_) {
    bool ready = within(30, [&] {
      auto reply = servers->command(port, {"sentinel", "master", options.masterName});
      if (!reply) return false;
      std::vector<std::string> fields = lines(*reply);
      std::map<std::string, std::string> values;
      for (std::size_t i = 0; i + 1 < fields.size(); i += 2) values[fields[i]] = fields[i + 1];
      return values["num-slaves"] == "1" && values["num-other-sentinels"] == "2";
    });
    if (!ready) return fail("sentinel on port " + std::to_string(port) + " never saw the whole set-up");
  }
  return servers;
}

SentinelServers::~SentinelServers() {
  // Sentinels first, so that none reconfigures a server that is going away.
  for (int port : sentinelPorts_) kill(port);
  processes_.clear();
}

Result<void> SentinelServers::launch(int port, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"redis-server"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  arguments_[port] = arguments;
  auto& process = processes_[port];
  process = std::make_unique<BackgroundProcess>(argv, dir_.path().string() + "/" + std::to_string(port) + ".out");
  bool answered = within(30, [&] {
    auto reply = command(port, {"ping"});
    return reply && !reply->starts_with("LOADING");
  });
  if (!answered) {
    return fail("redis-server on port " + std::to_string(port) + (process->running() ? " never answered" : " exited"));
  }
  return {};
}

std::string SentinelServers::url(const std::string& userInfo, const std::string& tail) const {
  std::string text = "redis+sentinel://" + (userInfo.empty() ? "" : userInfo + "@");
  for (std::size_t i = 0; i < sentinelPorts_.size(); ++i) {
    text += (i == 0 ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(sentinelPorts_[i]);
  }
  return text + "/" + options_.masterName + tail;
}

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
    if (address.size() == 2) return std::stoi(address[1]);
  }
  return 0;
}

int SentinelServers::waitForNewMaster(int oldPort, double seconds) const {
  int found = 0;
  within(seconds, [&] {
    int port = masterPort();
    if (port != 0 && port != oldPort && waitForRole(port, "master", 0.1)) found = port;
    return found != 0;
  });
  return found;
}

bool SentinelServers::waitForRole(int port, const std::string& role, double seconds) const {
  return within(seconds, [&] {
    auto reply = command(port, {"role"});
    if (!reply) return false;
    std::vector<std::string> fields = lines(*reply);
    if (fields.empty() || fields[0] != role) return false;
    return role != "slave" || (fields.size() > 3 && fields[3] == "connected");
  });
}

Result<std::string> SentinelServers::command(int port, const std::vector<std::string>& words) const {
  RedisAddress address;
  address.host = "127.0.0.1";
  address.port = port;
  address.shown = "127.0.0.1:" + std::to_string(port);
  const bool sentinel = std::find(sentinelPorts_.begin(), sentinelPorts_.end(), port) != sentinelPorts_.end();
  if (!options_.password.empty() && (!sentinel || options_.sentinelsNeedPassword)) {
    address.password = options_.password;
  }
  auto connection = RedisConnection::open(address, RedisTimeouts{std::chrono::milliseconds(2000),
                                                                 std::chrono::milliseconds(2000)});
  if (!connection) return std::unexpected(connection.error());
  std::vector<std::string_view> views(words.begin(), words.end());
  Result<RedisReply> reply = fail("no command");
  switch (views.size()) {
    default:
      return fail("too many words");
    case 1: reply = (*connection)->command({views[0]}); break;
    case 2: reply = (*connection)->command({views[0], views[1]}); break;
    case 3: reply = (*connection)->command({views[0], views[1], views[2]}); break;
    case 4: reply = (*connection)->command({views[0], views[1], views[2], views[3]}); break;
    case 5: reply = (*connection)->command({views[0], views[1], views[2], views[3], views[4]}); break;
    case 6: reply = (*connection)->command({views[0], views[1], views[2], views[3], views[4], views[5]}); break;
  }
  if (!reply) return reply.error().message;
  return replyText(*reply);
}

}  // namespace quorvane::e2e
