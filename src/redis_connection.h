// Connections to the Redis server named by -redis, shared by the state store
// and the deployment lock: the address forms, authentication, database
// selection, the time limits of every command, and the master that Redis
// Sentinel names, followed through a failover.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quorvane {

// Where the server is and how to log in. The password is only ever sent to
// the server: it appears in no text this module produces.
struct RedisAddress {
  std::string host;  // without the brackets of an IPv6 literal
  int port = 6379;
  std::string user;                     // empty: the default user
  std::optional<std::string> password;  // none: no AUTH is sent
  int database = 0;
  // The address as messages show it: "HOST:PORT" as written for the plain
  // form, "HOST:PORT" (IPv6 in brackets) for a URL, never the password; for
  // Sentinel, "HOST:PORT,HOST:PORT/MASTER".
  std::string shown;

  // A redis+sentinel:// address only: the sentinels to ask, in the order
  // given, for the address of the master named `masterName`; host and port
  // above are then empty and unused. User, password and database are the
  // master's.
  struct Sentinel {
    std::string host;  // without the brackets of an IPv6 literal
    int port = 26379;
    std::string shown;  // "HOST:PORT" (IPv6 in brackets)
  };
  std::vector<Sentinel> sentinels;
  std::string masterName;
};

// Reads the -redis option: "HOST:PORT" ("[v6addr]:port"; an empty host means
// localhost) or "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]" (port 6379 when
// omitted, DB a database number, 0 when omitted; USER and PASSWORD may be
// percent-encoded, and the host begins after the last "@", so a password may
// hold "@", ":" or "/" as they are). `environmentPassword`, the value of
// REDISCLI_AUTH, is the password when the text gives none; an empty password
// counts as none. "redis://USER@HOST" takes its password from there too.
// "redis+sentinel://[[USER]:PASSWORD@]HOST[:PORT][,HOST[:PORT]...]/MASTER[/DB]"
// names sentinels (port 26379 when omitted) and the master they watch, with
// the same user information and database rules as redis://.
// Errors:
//   "address TEXT: missing port in address", "... too many colons in
//   address", "... missing ']' in address", "... invalid port" (plain form);
//   `invalid Redis URL "URL": WHY` (an empty host, a bad port or database,
//   a user without any password; for Sentinel also "missing master name"),
//   the URL shown with its password as "xxxxx";
//   "rediss:// (Redis over TLS) is not supported: ..." for a TLS URL;
//   `unsupported Redis URL scheme "NAME"` for any other scheme.
[[nodiscard]] Result<RedisAddress> parseRedisAddress(std::string_view text,
                                                     std::optional<std::string> environmentPassword);

// parseRedisAddress with the value of REDISCLI_AUTH, when it is set.
[[nodiscard]] Result<RedisAddress> redisAddressFromOption(std::string_view text);

// A reply of the server, copied out of the client library.
struct RedisReply {
  enum class Kind { nil, text, integer, array };
  Kind kind = Kind::nil;
  std::string text;  // a bulk string or a status reply
  long long integer = 0;
  std::vector<RedisReply> elements;
};

struct RedisTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds command{3000};  // each read and each write
  // Sentinel only: how long a failed command keeps looking for a new master.
  std::chrono::milliseconds failover{30000};
};

// One connection, used by one thread at a time. Commands go out as arrays of
// bulk strings, byte for byte.
//
// To a server named directly nothing is retried: a connection that failed
// once stays failed. Through Sentinel, a command that fails because the
// connection broke (the master died, or was demoted and dropped its clients)
// or with a READONLY reply (it is a replica now) makes the connection ask the
// sentinels again, every 250 ms for at most timeouts.failover, connect to the
// master they name (AUTH, ROLE, SELECT, PING as in open) and send that command
// once more. Callers only send commands that may safely run twice.
class RedisConnection {
 public:
  // Connects over TCP, then sends AUTH (with the user when one is given) when
  // there is a password, SELECT when the database is not 0, and PING.
  // Through Sentinel it first asks the sentinels where the master is (see
  // sentinel.h) and, after AUTH, checks that ROLE says "master".
  // Errors: "dial tcp SHOWN: TEXT" when the server cannot be reached
  // ("connection refused", "i/o timeout", ...); the server's refusal of AUTH,
  // SELECT or PING as its error reply ("WRONGPASS ...", "NOAUTH ...",
  // "ERR DB index is out of range"); "i/o timeout" or the connection's text
  // when the server does not answer; through Sentinel also the errors of
  // askSentinelsForMaster and "HOST:PORT is not a master: ROLE says ROLE".
  [[nodiscard]] static Result<std::unique_ptr<RedisConnection>> open(const RedisAddress& address,
                                                                     RedisTimeouts timeouts = {});
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command and returns its reply. Errors: the server's error reply
  // as its text (the connection stays usable); "i/o timeout" or the
  // connection's text ("connection reset by peer", ...). Through Sentinel,
  // when no master answers within timeouts.failover: the first failure's
  // text followed by " (no master found within N seconds: LAST ERROR)".
  [[nodiscard]] Result<RedisReply> command(std::initializer_list<std::string_view> words);

 private:
  struct Context;
  RedisConnection(std::unique_ptr<Context> context, const RedisAddress& address, RedisTimeouts timeouts);
  [[nodiscard]] Result<void> reconnectToMaster();
  std::unique_ptr<Context> context_;
  RedisAddress address_;
  RedisTimeouts timeouts_;
};

}  // namespace quorvane
