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

#include "world/servers.h"

namespace quorvane::testing {
namespace {

// A socket bound to 127.0.0.1 on a port the kernel picks, or -1.
int boundSocket(int* port) {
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

Result<std::string> runCommand(int port, const std::vector<std::string>& words,
                               const std::vector<std::string>& login = {}) {
  timeval timeout{2, 0};
  redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeout);
  if (context == nullptr) return fail("out of memory");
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
    if (reply == nullptr) return fail(context->errstr);
    std::string text = replyText(reply);
    freeReplyObject(reply);
    return text;
  };
  if (!login.empty()) {
    Result<std::string> loggedIn = send(login);
    if (!loggedIn) return fail("auth: " + loggedIn.error().message);
    if (*loggedIn != "OK") return fail("auth: " + *loggedIn);
  }
  return send(words);
}

}  // namespace

Result<std::unique_ptr<RedisServer>> RedisServer::start(const std::vector<std::string>& extraArguments) {
  char pattern[] = "/tmp/quorvane-redis-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  std::string directory = pattern;
  int port = freePort();
  if (port == 0) return fail("no free port");

  std::vector<std::string> arguments = {"redis-server",  "--bind",       "127.0.0.1",
                                        "--port",        std::to_string(port), "--save",
                                        "",              "--appendonly", "no",
                                        "--dir",         directory,    "--logfile",
                                        directory + "/redis.log"};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  std::unique_ptr<RedisServer> server(new RedisServer(pid, port, directory));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Any reply, even "NOAUTH", means the server is serving, except while it
    // is still loading its data from disk.
    auto reply = runCommand(port, {"ping"});
    if (reply && !reply->starts_with("(error) LOADING")) return server;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = 0;
      return fail("redis-server exited at start; see " + directory + "/redis.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("redis-server did not answer on port " + std::to_string(port));
}

RedisServer::~RedisServer() {
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void RedisServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
}

Result<std::string> RedisServer::command(const std::vector<std::string>& words) const {
  if (loginPassword_.empty()) return runCommand(port_, words);
  std::vector<std::string> login = {"auth"};
  if (!loginUser_.empty()) login.push_back(loginUser_);
  login.push_back(loginPassword_);
  return runCommand(port_, words, login);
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
