#include "redis_connection.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <vector>

#include "support/environment.h"
#include "support/host_port.h"
#include "support/numbers.h"
#include "support/syserror.h"
#include "support/url.h"

namespace quorvane {
namespace {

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

timeval toTimeval(std::chrono::milliseconds duration) {
  return timeval{static_cast<time_t>(duration.count() / 1000),
                 static_cast<suseconds_t>((duration.count() % 1000) * 1000)};
}

RedisReply copyReply(const redisReply& reply) {
  RedisReply copy;
  switch (reply.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      copy.kind = RedisReply::Kind::text;
      copy.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_INTEGER:
      copy.kind = RedisReply::Kind::integer;
      copy.integer = reply.integer;
      break;
    case REDIS_REPLY_ARRAY:
      copy.kind = RedisReply::Kind::array;
      for (size_t i = 0; i < reply.elements; ++i) copy.elements.push_back(copyReply(*reply.element[i]));
      break;
    default:
      copy.kind = RedisReply::Kind::nil;
      break;
  }
  return copy;
}

// A port or database number of at most ten digits (an address has never
// been read with more, leading zeros or not), up to `maximum`.
std::optional<int> smallNumber(std::string_view text, int maximum) {
  if (text.size() > 10) return std::nullopt;
  return parseSmallNumber(text, maximum);
}

// Percent-decodes URL user information; a "%" not followed by two hex
// digits stays as it is.
std::string percentDecoded(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// "HOST:PORT", as Go's net package reads it.
Result<RedisAddress> parsePlainAddress(std::string_view text) {
  const std::string address(text);
  if (std::size_t at = address.rfind('@'); at != std::string::npos) {
    // Probably credentials: they are not echoed.
    return fail("address xxxxx" + address.substr(at) +
                ": a user or password needs the form redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]");
  }
  auto bad = [&](const char* why) { return fail("address " + address + ": " + why); };
  auto split = splitPlainAddress(address);
  if (!split) {
    switch (split.error()) {
      case HostPortError::missingPort: return bad("missing port in address");
      case HostPortError::missingBracket: return bad("missing ']' in address");
      default: return bad("too many colons in address");
    }
  }
  std::string host(split->host);
  std::string_view port = *split->port;
  if (port.size() > 5) return bad("invalid port");
  std::optional<int> number = smallNumber(port, 65535);
  if (!number) return bad("invalid port");
  // An empty host means this machine.
  if (host.empty()) host = "localhost";
  RedisAddress parsed;
  parsed.host = host;
  parsed.port = *number;
  parsed.shown = address;
  return parsed;
}

Result<RedisAddress> parseUrl(std::string_view text, std::optional<std::string> environmentPassword) {
  constexpr std::string_view kScheme = "redis://";
  std::string_view rest = text.substr(kScheme.size());
  // The host part follows the last "@", so that a password may hold "@",
  // ":" or "/" without encoding; host, port and database never hold "@".
  std::size_t at = rest.rfind('@');
  std::string_view userInfo = at == std::string_view::npos ? std::string_view() : rest.substr(0, at);
  std::string_view location = at == std::string_view::npos ? rest : rest.substr(at + 1);
  std::size_t colonInUser = userInfo.find(':');

  const std::string shownUrl = redactUrl(text);
  auto invalid = [&](const std::string& why) {
    return fail("invalid Redis URL \"" + shownUrl + "\": " + why);
  };

  RedisAddress parsed;
  if (at != std::string_view::npos) {
    parsed.user = percentDecoded(userInfo.substr(0, colonInUser));
    if (colonInUser != std::string_view::npos) {
      std::string password = percentDecoded(userInfo.substr(colonInUser + 1));
      if (!password.empty()) parsed.password = std::move(password);
    }
  }

  std::size_t slash = location.find('/');
  std::string_view hostPort = location.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view database = location.substr(slash + 1);
    if (!database.empty()) {
      std::optional<int> number = smallNumber(database, 1 << 30);
      if (!number) {
        return invalid("the database must be a number, not \"" + std::string(database) + "\"");
      }
      parsed.database = *number;
    }
  }

  auto split = splitAuthority(hostPort);
  if (!split) {
    return invalid(split.error() == HostPortError::missingBracket ? "missing ']' in the host"
                                                                   : "unexpected text after the host");
  }
  if (split->port && split->port->empty()) return invalid("invalid port");
  if (split->host.empty()) return invalid("missing host");
  if (split->port) {
    std::optional<int> number = smallNumber(*split->port, 65535);
    if (!number || *number == 0) return invalid("invalid port");
    parsed.port = *number;
  }
  parsed.host = std::string(split->host);
  parsed.shown = bracketed(parsed.host) + ":" + std::to_string(parsed.port);
  if (!parsed.password && environmentPassword && !environmentPassword->empty()) {
    parsed.password = std::move(environmentPassword);
  }
  if (!parsed.user.empty() && !parsed.password) {
    return invalid("the user \"" + parsed.user + "\" has no password: give it in the URL or in REDISCLI_AUTH");
  }
  return parsed;
}

}  // namespace

Result<RedisAddress> parseRedisAddress(std::string_view text,
                                       std::optional<std::string> environmentPassword) {
  std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) {
    Result<RedisAddress> parsed = parsePlainAddress(text);
    if (parsed && environmentPassword && !environmentPassword->empty()) {
      parsed->password = std::move(environmentPassword);
    }
    return parsed;
  }
  std::string scheme(text.substr(0, schemeEnd));
  if (scheme == "rediss") {
    return fail(
        "rediss:// (Redis over TLS) is not supported: this build's Redis client has no TLS; "
        "reach the server through a local TLS tunnel and give its local end as redis://");
  }
  if (scheme != "redis") return fail("unsupported Redis URL scheme \"" + scheme + "\"");
  return parseUrl(text, std::move(environmentPassword));
}

Result<RedisAddress> redisAddressFromOption(std::string_view text) {
  return parseRedisAddress(text, environmentValue("REDISCLI_AUTH"));
}

struct RedisConnection::Context {
  redisContext* raw = nullptr;
  ~Context() {
    if (raw != nullptr) redisFree(raw);
  }
};

RedisConnection::RedisConnection(std::unique_ptr<Context> context) : context_(std::move(context)) {}

RedisConnection::~RedisConnection() = default;

Result<std::unique_ptr<RedisConnection>> RedisConnection::open(const RedisAddress& address,
                                                               RedisTimeouts timeouts) {
  auto context = std::make_unique<Context>();
  context->raw = redisConnectWithTimeout(address.host.c_str(), address.port, toTimeval(timeouts.connect));
  if (context->raw == nullptr || context->raw->err != 0) {
    return fail("dial tcp " + address.shown + ": " + connectionErrorText(context->raw));
  }
  // The client library opens its socket without close-on-exec; a child
  // (kubectl, a credential plugin, a fetch worker) must never inherit a
  // logged-in connection, so the flag is set before anything is sent.
  int flags = ::fcntl(context->raw->fd, F_GETFD);
  if (flags < 0 || ::fcntl(context->raw->fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return fail("dial tcp " + address.shown + ": " + errnoText(errno));
  }
  if (redisSetTimeout(context->raw, toTimeval(timeouts.command)) != REDIS_OK) {
    return fail(connectionErrorText(context->raw));
  }
  std::unique_ptr<RedisConnection> connection(new RedisConnection(std::move(context)));
  if (address.password) {
    auto authenticated = address.user.empty()
                             ? connection->command({"auth", *address.password})
                             : connection->command({"auth", address.user, *address.password});
    if (!authenticated) return std::unexpected(authenticated.error());
  }
  if (address.database != 0) {
    auto selected = connection->command({"select", std::to_string(address.database)});
    if (!selected) return std::unexpected(selected.error());
  }
  auto pinged = connection->command({"ping"});
  if (!pinged) return std::unexpected(pinged.error());
  return connection;
}

Result<RedisReply> RedisConnection::command(std::initializer_list<std::string_view> words) {
  redisContext* raw = context_->raw;
  if (raw->err != 0) return fail(connectionErrorText(raw));
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (std::string_view word : words) {
    argv.push_back(word.data());
    lengths.push_back(word.size());
  }
  redisReply* reply = nullptr;
  {
    SigpipeBlock block;
    reply = static_cast<redisReply*>(
        redisCommandArgv(raw, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  }
  if (reply == nullptr) return fail(connectionErrorText(raw));
  std::unique_ptr<redisReply, void (*)(void*)> owned(reply, freeReplyObject);
  if (reply->type == REDIS_REPLY_ERROR) return fail(std::string(reply->str, reply->len));
  return copyReply(*reply);
}

}  // namespace quorvane
