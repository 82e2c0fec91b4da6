#include "state.h"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>
#include <vector>

#include "support/log.h"
#include "support/syserror.h"

namespace quorvane {
namespace {

constexpr timeval kConnectTimeout{5, 0};
constexpr timeval kCommandTimeout{3, 0};

// hiredis writes with write(2), so a server that went away would otherwise
// kill the process with SIGPIPE. While a command runs SIGPIPE is blocked, and
// one raised by the command is taken off the pending set before the mask is
// restored; the write then fails with EPIPE like any other I/O error.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    int savedErrno = errno;
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipeOnly_, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = savedErrno;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipeOnly_;
  sigset_t previous_;
  bool wasPending_ = false;
};

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The text of a failed connection. A socket time-out surfaces from hiredis as
// EAGAIN (read/write) or ETIMEDOUT (connect); both are reported as such.
std::string connectionErrorText(const redisContext* context) {
  if (context == nullptr) return "out of memory";
  std::string text = context->errstr;
  if (context->err == REDIS_ERR_IO &&
      (text == errnoText(EAGAIN) || lowerFirst(text) == errnoText(EAGAIN) ||
       lowerFirst(text) == errnoText(ETIMEDOUT))) {
    return "i/o timeout";
  }
  return lowerFirst(text);
}

// Keys end in a clone URL, which may carry a password ("https://user:token@host/...").
// The log shows the key with that password masked; the key itself is unchanged.
std::string keyForLog(const std::string& key) {
  std::size_t scheme = key.find("://");
  if (scheme == std::string::npos) return key;
  std::size_t authorityStart = scheme + 3;
  std::size_t authorityEnd = key.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = key.size();
  std::size_t at = key.rfind('@', authorityEnd);
  if (at == std::string::npos || at < authorityStart) return key;
  std::size_t colon = key.find(':', authorityStart);
  if (colon == std::string::npos || colon > at) return key;
  return key.substr(0, colon + 1) + "xxxxx" + key.substr(at);
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct Endpoint {
  std::string host;
  int port = 0;
};

Result<Endpoint> splitAddress(const std::string& address) {
  auto bad = [&](const char* why) { return fail("address " + address + ": " + why); };
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad("too many colons in address");
  }
  if (port.empty() || port.size() > 5) return bad("invalid port");
  int number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port");
    number = number * 10 + (c - '0');
  }
  if (number > 65535) return bad("invalid port");
  // An empty host means this machine.
  if (host.empty()) host = "localhost";
  return Endpoint{host, number};
}

class RedisState final : public State {
 public:
  explicit RedisState(redisContext* context) : context_(context) {}
  ~RedisState() override { redisFree(context_); }
  RedisState(const RedisState&) = delete;
  RedisState& operator=(const RedisState&) = delete;

  // Sends one command as an array of bulk strings and returns its reply; an
  // error reply becomes an error carrying the server's text.
  Result<ReplyPtr> command(std::initializer_list<std::string_view> words) {
    if (context_->err != 0) return fail(connectionErrorText(context_));
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (std::string_view word : words) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    ReplyPtr reply;
    {
      SigpipeBlock block;
      reply.reset(static_cast<redisReply*>(
          redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    }
    if (reply == nullptr) return fail(connectionErrorText(context_));
    if (reply->type == REDIS_REPLY_ERROR) return fail(std::string(reply->str, reply->len));
    return reply;
  }

  Result<void> ping() {
    auto reply = command({"ping"});
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  Result<std::vector<std::string>> Keys(const std::string& namespaceName) override {
    auto reply = command({"keys", "quorvane/" + namespaceName + "/*"});
    if (!reply) return std::unexpected(reply.error());
    if ((*reply)->type != REDIS_REPLY_ARRAY) return fail("redis: unexpected reply to keys");
    std::vector<std::string> keys;
    for (size_t i = 0; i < (*reply)->elements; ++i) {
      const redisReply* element = (*reply)->element[i];
      if (element->type != REDIS_REPLY_STRING) return fail("redis: unexpected reply to keys");
      keys.emplace_back(element->str, element->len);
    }
    return keys;
  }

  Result<void> Clear(const std::string& namespaceName) override {
    auto keys = Keys(namespaceName);
    if (!keys) return std::unexpected(keys.error());
    for (const std::string& key : *keys) {
      logLine({"Removing:", keyForLog(key)});
      auto removed = command({"del", key});
      if (!removed) return std::unexpected(removed.error());
    }
    return {};
  }

  Result<std::string> Get(const std::string& key) override {
    auto reply = command({"get", key});
    if (!reply) return std::unexpected(reply.error());
    switch ((*reply)->type) {
      case REDIS_REPLY_NIL:
        return fail("redis: nil");
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
        return std::string((*reply)->str, (*reply)->len);
      default:
        return fail("redis: unexpected reply to get");
    }
  }

  Result<void> Set(const std::string& key, const std::string& value) override {
    auto reply = command({"set", key, value});
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

 private:
  redisContext* context_;
};

// A dry run's store: it reads through to the real one and never writes to
// it. What the run would have written is kept here, so later reads in the
// same run see it as they would in a real run.
class DryRunState final : public State {
 public:
  explicit DryRunState(std::unique_ptr<State> store) : store_(std::move(store)) {}

  Result<std::vector<std::string>> Keys(const std::string& namespaceName) override {
    return store_->Keys(namespaceName);
  }

  Result<void> Clear(const std::string& namespaceName) override {
    auto keys = store_->Keys(namespaceName);
    if (!keys) return std::unexpected(keys.error());
    for (const std::string& key : *keys) logLine({"Would remove:", keyForLog(key)});
    return {};
  }

  Result<std::string> Get(const std::string& key) override {
    auto written = written_.find(key);
    if (written != written_.end()) return written->second;
    return store_->Get(key);
  }

  Result<void> Set(const std::string& key, const std::string& value) override {
    written_.insert_or_assign(key, value);
    return {};
  }

 private:
  std::unique_ptr<State> store_;
  std::map<std::string, std::string> written_;
};

}  // namespace

std::unique_ptr<State> NewDryRunState(std::unique_ptr<State> store) {
  return std::make_unique<DryRunState>(std::move(store));
}

Result<std::unique_ptr<State>> NewRedisState(const std::string& address) {
  auto endpoint = splitAddress(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  redisContext* context = redisConnectWithTimeout(endpoint->host.c_str(), endpoint->port, kConnectTimeout);
  if (context == nullptr || context->err != 0) {
    std::string text = "dial tcp " + address + ": " + connectionErrorText(context);
    if (context != nullptr) redisFree(context);
    return fail(text);
  }
  auto state = std::make_unique<RedisState>(context);
  if (redisSetTimeout(context, kCommandTimeout) != REDIS_OK) return fail(connectionErrorText(context));
  auto pinged = state->ping();
  if (!pinged) return std::unexpected(pinged.error());
  return std::unique_ptr<State>(std::move(state));
}

std::string stateKey(const std::string& namespaceName, const std::string& uri) {
  return "quorvane/" + namespaceName + "/" + uri;
}

}  // namespace quorvane
