#include "store/redis_connection.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/cancel.h"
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
Result<RedisReply> send(redisContext* raw, std::initializer_list<std::string_view> words) {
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

// The sentinel's answer, or the text of why there is none.
Result<RedisAddress> askOne(const RedisAddress& address, const RedisAddress::Sentinel& sentinel,
                            RedisTimeouts timeouts) {
  RedisAddress direct;
  direct.host = sentinel.host;
  direct.port = sentinel.port;
  direct.shown = sentinel.shown;
  auto connection = RedisConnection::open(direct, timeouts);
  if (!connection && connection.error().message.starts_with("NOAUTH") && address.password) {
    direct.password = address.password;
    connection = RedisConnection::open(direct, timeouts);
  }
  if (!connection) {
    // "dial tcp HOST:PORT: TEXT" would name the sentinel twice.
    const std::string dial = "dial tcp " + sentinel.shown + ": ";
    const std::string& text = connection.error().message;
    return fail(text.starts_with(dial) ? text.substr(dial.size()) : text);
  }
  auto reply = (*connection)->command({"sentinel", "get-master-addr-by-name", address.masterName});
  if (!reply) return std::unexpected(reply.error());
  if (reply->kind == RedisReply::Kind::nil) return fail("no such master");
  if (reply->kind != RedisReply::Kind::array || reply->elements.size() != 2 ||
      reply->elements[0].kind != RedisReply::Kind::text || reply->elements[1].kind != RedisReply::Kind::text) {
    return fail("unexpected reply to SENTINEL get-master-addr-by-name");
  }
  const std::string& port = reply->elements[1].text;
  std::optional<int> number = parseSmallNumber(port, 65535);
  if (!number || *number == 0) return fail("invalid master port \"" + port + "\"");

  RedisAddress master = address;
  master.sentinels.clear();
  master.masterName.clear();
  master.host = reply->elements[0].text;
  master.port = *number;
  const bool ipv6 = master.host.find(':') != std::string::npos;
  master.shown = (ipv6 ? "[" + master.host + "]" : master.host) + ":" + port;
  return master;
}

// Asks the sentinels of `address` (address.sentinels, in order) with
// "SENTINEL get-master-addr-by-name MASTER" and takes the first answer. A
// sentinel is asked without AUTH; one that answers "NOAUTH" is asked again
// after AUTH with the master's password (never its user), when there is one.
// Each sentinel gets the connect and command limits of `timeouts`.
// Returns the master as a direct address: its host and port, shown as
// "HOST:PORT", with the user, password and database of `address` and no
// sentinels.
// Errors: "no sentinel knows master MASTER (HOST:PORT: TEXT; ...)", one entry
// per sentinel in order, TEXT being the connection's failure ("connection
// refused", "i/o timeout", ...), the sentinel's error reply ("NOAUTH ...",
// "WRONGPASS ...", "ERR ...") or "no such master" (or, from something that
// is no sentinel, "unexpected reply to SENTINEL get-master-addr-by-name" and
// `invalid master port "TEXT"`). The password appears in none of them.
Result<RedisAddress> askSentinelsForMaster(const RedisAddress& address, RedisTimeouts timeouts) {
  std::string failures;
  for (const RedisAddress::Sentinel& sentinel : address.sentinels) {
    auto master = askOne(address, sentinel, timeouts);
    if (master) return master;
    if (!failures.empty()) failures += "; ";
    failures += sentinel.shown + ": " + master.error().message;
  }
  return fail("no sentinel knows master " + address.masterName + " (" + failures + ")");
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

Error namingWrongTypeKey(Error error, const std::string& key) {
  if (error.message.starts_with("WRONGTYPE ")) error.message += " (key " + redactUrl(key) + ")";
  return error;
}

}  // namespace quorvane
