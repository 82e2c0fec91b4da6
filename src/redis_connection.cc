#include "redis_connection.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "sentinel.h"
#include "support/cancel.h"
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

// "HOST[:PORT]" of a URL, `defaultPort` when the port is omitted.
Result<RedisAddress::Sentinel> parseUrlHost(std::string_view hostPort, int defaultPort) {
  auto split = splitAuthority(hostPort);
  if (!split) {
    return fail(split.error() == HostPortError::missingBracket ? "missing ']' in the host"
                                                                : "unexpected text after the host");
  }
  if (split->port && split->port->empty()) return fail("invalid port");
  if (split->host.empty()) return fail("missing host");
  RedisAddress::Sentinel parsed{std::string(split->host), defaultPort, ""};
  if (split->port) {
    std::optional<int> number = smallNumber(*split->port, 65535);
    if (!number || *number == 0) return fail("invalid port");
    parsed.port = *number;
  }
  parsed.shown = bracketed(parsed.host) + ":" + std::to_string(parsed.port);
  return parsed;
}

// "redis://..." or, with `sentinel`, "redis+sentinel://...": the same user
// information and database; Sentinel has a list of hosts and a master name.
Result<RedisAddress> parseUrl(std::string_view text, std::string_view scheme, bool sentinel,
                              std::optional<std::string> environmentPassword) {
  std::string_view rest = text.substr(scheme.size() + 3);
  // The host part follows the last "@", so that a password may hold "@",
  // ":" or "/" without encoding; hosts, ports, the master name and the
  // database never hold "@".
  std::size_t at = rest.rfind('@');
  std::string_view userInfo = at == std::string_view::npos ? std::string_view() : rest.substr(0, at);
  std::string_view location = at == std::string_view::npos ? rest : rest.substr(at + 1);
  std::size_t colonInUser = userInfo.find(':');

  // Masked as a redis:// URL is, whose user information runs to the last "@".
  const std::string shownUrl = std::string(scheme) + redactUrl("redis://" + std::string(rest)).substr(5);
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
  std::string_view hosts = location.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : location.substr(slash + 1);
  if (sentinel) {
    std::size_t nameEnd = path.find('/');
    parsed.masterName = std::string(path.substr(0, nameEnd));
    path = nameEnd == std::string_view::npos ? std::string_view() : path.substr(nameEnd + 1);
  }
  if (!path.empty()) {
    std::optional<int> number = smallNumber(path, 1 << 30);
    if (!number) return invalid("the database must be a number, not \"" + std::string(path) + "\"");
    parsed.database = *number;
  }

  if (sentinel) {
    std::string shownHosts;
    while (true) {
      std::size_t comma = hosts.find(',');
      auto host = parseUrlHost(hosts.substr(0, comma), 26379);
      if (!host) return invalid(host.error().message);
      shownHosts += (shownHosts.empty() ? "" : ",") + host->shown;
      parsed.sentinels.push_back(std::move(*host));
      if (comma == std::string_view::npos) break;
      hosts = hosts.substr(comma + 1);
    }
    if (parsed.masterName.empty()) return invalid("missing master name");
    parsed.port = 0;
    parsed.shown = shownHosts + "/" + parsed.masterName;
  } else {
    auto host = parseUrlHost(hosts, 6379);
    if (!host) return invalid(host.error().message);
    parsed.host = std::move(host->host);
    parsed.port = host->port;
    parsed.shown = std::move(host->shown);
  }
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
  if (scheme != "redis" && scheme != "redis+sentinel") {
    return fail("unsupported Redis URL scheme \"" + scheme + "\"");
  }
  return parseUrl(text, scheme, scheme == "redis+sentinel", std::move(environmentPassword));
}

Result<RedisAddress> redisAddressFromOption(std::string_view text) {
  return parseRedisAddress(text, environmentValue("REDISCLI_AUTH"));
}

namespace {

struct RedisFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
using OwnedContext = std::unique_ptr<redisContext, RedisFree>;

}  // namespace

struct RedisConnection::Context {
  OwnedContext raw;
};

namespace {

// Sends one command on `raw` and returns its reply; the errors of
// RedisConnection::command, without any retry.
Result<RedisReply> send(redisContext* raw, std::span<const std::string_view> words) {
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

Result<RedisReply> send(redisContext* raw, std::initializer_list<std::string_view> words) {
  return send(raw, std::span<const std::string_view>(words.begin(), words.size()));
}

// A failure that a new master may cure: the connection broke (the master
// died, or was demoted and dropped its clients), or the server is a replica
// now.
bool masterMayHaveChanged(const redisContext* raw, const Result<RedisReply>& result) {
  if (result) return false;
  return raw->err != 0 || result.error().message.starts_with("READONLY");
}

// A connection to the one server `address` names (never a sentinel address),
// logged in. With `checkRole`, ROLE must say "master".
Result<OwnedContext> openServer(const RedisAddress& address, RedisTimeouts timeouts, bool checkRole) {
  OwnedContext context(redisConnectWithTimeout(address.host.c_str(), address.port, toTimeval(timeouts.connect)));
  redisContext* raw = context.get();
  if (raw == nullptr || raw->err != 0) {
    return fail("dial tcp " + address.shown + ": " + connectionErrorText(raw));
  }
  // The client library opens its socket without close-on-exec; a child
  // (kubectl, a credential plugin, a fetch worker) must never inherit a
  // logged-in connection, so the flag is set before anything is sent.
  int flags = ::fcntl(raw->fd, F_GETFD);
  if (flags < 0 || ::fcntl(raw->fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return fail("dial tcp " + address.shown + ": " + errnoText(errno));
  }
  if (redisSetTimeout(raw, toTimeval(timeouts.command)) != REDIS_OK) {
    return fail(connectionErrorText(raw));
  }
  if (address.password) {
    auto authenticated = address.user.empty() ? send(raw, {"auth", *address.password})
                                              : send(raw, {"auth", address.user, *address.password});
    if (!authenticated) return std::unexpected(authenticated.error());
  }
  if (checkRole) {
    // A sentinel may still name a master that has just been demoted.
    auto role = send(raw, {"role"});
    if (!role) return std::unexpected(role.error());
    const bool listed = role->kind == RedisReply::Kind::array && !role->elements.empty();
    const std::string said = listed ? role->elements[0].text : "";
    if (said != "master") {
      return fail(address.shown + " is not a master: ROLE says " + (said.empty() ? "nothing" : said));
    }
  }
  if (address.database != 0) {
    auto selected = send(raw, {"select", std::to_string(address.database)});
    if (!selected) return std::unexpected(selected.error());
  }
  auto pinged = send(raw, {"ping"});
  if (!pinged) return std::unexpected(pinged.error());
  return context;
}

// The master that the sentinels of `address` name, connected and logged in.
Result<OwnedContext> openMaster(const RedisAddress& address, RedisTimeouts timeouts) {
  auto master = askSentinelsForMaster(address, timeouts);
  if (!master) return std::unexpected(master.error());
  return openServer(*master, timeouts, true);
}

}  // namespace

RedisConnection::RedisConnection(std::unique_ptr<Context> context, const RedisAddress& address,
                                 RedisTimeouts timeouts)
    : context_(std::move(context)), address_(address), timeouts_(timeouts) {}

RedisConnection::~RedisConnection() = default;

Result<std::unique_ptr<RedisConnection>> RedisConnection::open(const RedisAddress& address,
                                                               RedisTimeouts timeouts) {
  auto raw = address.sentinels.empty() ? openServer(address, timeouts, false) : openMaster(address, timeouts);
  if (!raw) return std::unexpected(raw.error());
  auto context = std::make_unique<Context>();
  context->raw = std::move(*raw);
  return std::unique_ptr<RedisConnection>(new RedisConnection(std::move(context), address, timeouts));
}

Result<void> RedisConnection::reconnectToMaster() {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const Clock::time_point deadline = Clock::now() + timeouts_.failover;
  auto left = [&] { return std::chrono::ceil<milliseconds>(deadline - Clock::now()); };
  Result<OwnedContext> raw = fail("no time to look for a master");
  // No attempt outlives the deadline: a hung server costs at most what is left.
  for (milliseconds remaining = left(); remaining > milliseconds(0); remaining = left()) {
    RedisTimeouts attempt{std::min(timeouts_.connect, remaining), std::min(timeouts_.command, remaining),
                          timeouts_.failover};
    raw = openMaster(address_, attempt);
    if (raw) {
      context_->raw = std::move(*raw);
      return {};
    }
    remaining = left();
    if (remaining <= milliseconds(0) || sleepUnlessStopped(std::min(milliseconds(250), remaining))) break;
  }
  return std::unexpected(raw.error());
}

Result<RedisReply> RedisConnection::command(std::initializer_list<std::string_view> words) {
  auto result = send(context_->raw.get(), words);
  if (address_.sentinels.empty() || !masterMayHaveChanged(context_->raw.get(), result)) return result;
  if (auto reconnected = reconnectToMaster(); !reconnected) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeouts_.failover).count();
    return fail(result.error().message + " (no master found within " + std::to_string(seconds) +
                " seconds: " + reconnected.error().message + ")");
  }
  return send(context_->raw.get(), words);
}

}  // namespace quorvane
