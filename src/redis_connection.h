// Connections to the Redis server named by -redis, shared by the state store
// and the deployment lock: the address forms, authentication, database
// selection and the time limits of every command.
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
  // form, "HOST:PORT" (IPv6 in brackets) for a URL, never the password.
  std::string shown;
};

// Reads the -redis option: "HOST:PORT" ("[v6addr]:port"; an empty host means
// localhost) or "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]" (port 6379 when
// omitted, DB a database number, 0 when omitted; USER and PASSWORD may be
// percent-encoded, and the host begins after the last "@", so a password may
// hold "@", ":" or "/" as they are). `environmentPassword`, the value of
// REDISCLI_AUTH, is the password when the text gives none; an empty password
// counts as none. "redis://USER@HOST" takes its password from there too.
// Errors:
//   "address TEXT: missing port in address", "... too many colons in
//   address", "... missing ']' in address", "... invalid port" (plain form);
//   `invalid Redis URL "URL": WHY` (an empty host, a bad port or database,
//   a user without any password), the URL shown with its password as "xxxxx";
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
};

// One connection, used by one thread at a time. Commands go out as arrays of
// bulk strings, byte for byte. Nothing is retried: a connection that failed
// once stays failed.
class RedisConnection {
 public:
  // Connects over TCP, then sends AUTH (with the user when one is given) when
  // there is a password, SELECT when the database is not 0, and PING.
  // Errors: "dial tcp SHOWN: TEXT" when the server cannot be reached
  // ("connection refused", "i/o timeout", ...); the server's refusal of AUTH,
  // SELECT or PING as its error reply ("WRONGPASS ...", "NOAUTH ...",
  // "ERR DB index is out of range"); "i/o timeout" or the connection's text
  // when the server does not answer.
  [[nodiscard]] static Result<std::unique_ptr<RedisConnection>> open(const RedisAddress& address,
                                                                     RedisTimeouts timeouts = {});
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command and returns its reply. Errors: the server's error reply
  // as its text (the connection stays usable); "i/o timeout" or the
  // connection's text ("connection reset by peer", ...).
  [[nodiscard]] Result<RedisReply> command(std::initializer_list<std::string_view> words);

 private:
  struct Context;
  explicit RedisConnection(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

}  // namespace quorvane
