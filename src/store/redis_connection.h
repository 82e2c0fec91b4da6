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

#include "store/redis_address.h"
#include "support/error.h"

namespace quorvane {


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
  // Through Sentinel it first asks the sentinels in the given order where the
  // master is ("SENTINEL get-master-addr-by-name MASTER", without AUTH unless
  // a sentinel answers "NOAUTH": then with the master's password), takes the
  // first answer and, after AUTH, checks that ROLE says "master".
  // Errors: "dial tcp SHOWN: TEXT" when the server cannot be reached
  // ("connection refused", "i/o timeout", ...); the server's refusal of AUTH,
  // SELECT or PING as its error reply ("WRONGPASS ...", "NOAUTH ...",
  // "ERR DB index is out of range"); "i/o timeout" or the connection's text
  // when the server does not answer; through Sentinel also "no sentinel knows
  // master MASTER (HOST:PORT: TEXT; ...)", one entry per sentinel, and
  // "HOST:PORT is not a master: ROLE says ROLE".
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

// `error` with the key it concerns added when Redis refused a command for
// the key's type ("WRONGTYPE ... (key KEY)", KEY with its password masked
// by redactUrl): that reply names no key.
Error namingWrongTypeKey(Error error, const std::string& key);

}  // namespace quorvane
