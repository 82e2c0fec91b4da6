/*
 * Starts redis-server processes for tests, talks to them through hiredis, and offers a socket that
 * never answers. RedisServer::start picks a port, hands the command line to startRedisProcess and
 * keeps the returned process until kill() or destruction. command() adds the stored login and
 * passes on to redisCommand, which opens a new connection for each call; startRedisProcess uses
 * the same function, without a login, as its readiness probe. Errors come back in a Result, except
 * that a process that cannot be spawned ends the test program in failSetup.
 */
#include "world/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "world/poll.h"

namespace quorvane::testing {
namespace {

// A socket bound to 127.0.0.1 on a port the kernel picks, or -1.
int boundSocket(int* port) {
  // Close-on-exec keeps the descriptor out of spawned children, where a copy would hold the port
  // after its owner has closed it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Arrays are flattened by recursion, with a newline after each element: the array "master", 0,
// empty array becomes "master\n0\n\n".
std::string replyText(const redisReply* reply) {
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_ERROR:
      return "(error) " + std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string text;
      for (size_t i = 0; i < reply->elements; ++i) text += replyText(reply->element[i]) + "\n";
      return text;
    }
    default:
      return "(unknown)";
  }
}

}  // namespace

Result<std::string> redisCommand(int port, const std::vector<std::string>& words,
                                 const std::vector<std::string>& login) {
  // Two seconds for the connection and, through redisSetTimeout, for each read and write, so a
  // server that accepts but stays silent gives an error instead of a hang.
  timeval timeout{2, 0};
  redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeout);
  if (context == nullptr) return fail("out of memory");
  // hiredis reports a failed connection in a non-null context, so ownership comes before the check
  // of err, whose early return must free it too.
  std::unique_ptr<redisContext, void (*)(redisContext*)> owned(context, redisFree);
  if (context->err != 0) return fail(context->errstr);
  redisSetTimeout(context, timeout);
  // Sends one command; its reply as text.
  auto send = [context](const std::vector<std::string>& command) -> Result<std::string> {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& word : command) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    // Null means that the connection broke or timed out. An error sent by the server is a normal
    // reply and comes back as text.
    if (reply == nullptr) return fail(context->errstr);
    std::string text = replyText(reply);
    freeReplyObject(reply);
    return text;
  };
  if (!login.empty()) {
    Result<std::string> loggedIn = send(login);
    if (!loggedIn) return fail("auth: " + loggedIn.error().message);
    // A refused AUTH is a successful exchange with an "(error) ..." text, so anything but OK has
    // to stop here, before `words` are sent.
    if (*loggedIn != "OK") return fail("auth: " + *loggedIn);
  }
  return send(words);
}

Result<std::unique_ptr<BackgroundProcess>> startRedisProcess(int port, const std::vector<std::string>& arguments,
                                                             const std::string& logFile) {
  std::vector<std::string> argv = {"redis-server"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto process = std::make_unique<BackgroundProcess>(argv, logFile);
  // Any reply, even "NOAUTH", means the server is serving, except while it
  // is still loading its data from disk.
  bool answered = eventually([&] {
    auto reply = redisCommand(port, {"ping"});
    return (reply && !reply->starts_with("(error) LOADING")) || !process->running();
  });
  // Asked before `answered`, because the wait also succeeds when the process ends, as it does at
  // once on a bad argument.
  if (!process->running()) return fail("redis-server on port " + std::to_string(port) + " exited; see " + logFile);
  if (!answered) return fail("redis-server on port " + std::to_string(port) + " never answered; see " + logFile);
  return process;
}

Result<std::unique_ptr<RedisServer>> RedisServer::start(const std::vector<std::string>& extraArguments) {
  std::unique_ptr<RedisServer> server(new RedisServer());
  const std::string directory = server->dir_.path().string();
  server->port_ = freePort();
  if (server->port_ == 0) return fail("no free port");
  std::vector<std::string> arguments = {"--bind", "127.0.0.1", "--port",  std::to_string(server->port_),
                                        "--save", "",          "--appendonly", "no",
                                        "--dir",  directory,   "--logfile",    directory + "/redis.log"};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  auto process = startRedisProcess(server->port_, arguments, directory + "/redis.out");
  if (!process) return std::unexpected(process.error());
  server->process_ = std::move(*process);
  return server;
}

// The body runs before the members are destroyed, so the server is gone before dir_, its working
// directory.
RedisServer::~RedisServer() { kill(); }

pid_t RedisServer::pid() const { return process_ ? process_->pid() : 0; }

void RedisServer::kill() {
  if (!process_) return;
  ::kill(process_->pid(), SIGKILL);
  // The process's end reaps it (its SIGTERM finds nothing left to stop).
  process_.reset();
}

Result<std::string> RedisServer::command(const std::vector<std::string>& words) const {
  if (loginPassword_.empty()) return redisCommand(port_, words);
  // Gives {"auth", PASSWORD} or, for an ACL user, {"auth", USER, PASSWORD}. Without a password no
  // login is sent, even if a user is set.
  std::vector<std::string> login = {"auth"};
  if (!loginUser_.empty()) login.push_back(loginUser_);
  login.push_back(loginPassword_);
  return redisCommand(port_, words, login);
}

Result<std::unique_ptr<SilentServer>> SilentServer::start() {
  int port = 0;
  int fd = boundSocket(&port);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // Connections complete in the kernel's backlog; nothing ever accepts them.
  if (::listen(fd, 16) != 0) {
    ::close(fd);
    return fail(std::string("listen: ") + std::strerror(errno));
  }
  return std::unique_ptr<SilentServer>(new SilentServer(fd, port));
}

SilentServer::~SilentServer() { ::close(fd_); }

}  // namespace quorvane::testing
