// The address forms of -redis: a server named directly ("HOST:PORT",
// redis://) or through Redis Sentinel (redis+sentinel://), with the user,
// password and database to log in with.
#pragma once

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

}  // namespace quorvane
