// The deployment state store: which commit of each repository was deployed
// last into each namespace. The one implementation keeps its entries in Redis.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/redis_connection.h"
#include "support/error.h"

namespace quorvane {

// A store of deployed commits. Calls are made one at a time from one thread.
class State {
 public:
  virtual ~State() = default;

  // Removes every entry of `namespaceName` (the keys matching
  // "quorvane/<namespace>/*"), logging "Removing: KEY" before each removal
  // (a password in KEY masked by redactUrl).
  // The namespace is used in the key pattern as it stands: callers pass a
  // validated Kubernetes name, which cannot hold the pattern characters
  // "*", "?", "[" or "\". Errors: the failure of the key listing, or of a
  // removal (the entries before it are gone, those after it are kept).
  [[nodiscard]] virtual Result<void> Clear(const std::string& namespaceName) = 0;

  // Returns the value stored under `key`, or nothing when the key does not
  // exist. Errors: the server's error reply; the connection's error.
  [[nodiscard]] virtual Result<std::optional<std::string>> Get(const std::string& key) = 0;

  // Stores `value` under `key` without an expiry. Errors: the server's error
  // reply; the connection's error.
  [[nodiscard]] virtual Result<void> Set(const std::string& key, const std::string& value) = 0;

  // The keys that Clear(namespaceName) would remove, in the server's order;
  // changes nothing. Errors: the failure of the key listing.
  [[nodiscard]] virtual Result<std::vector<std::string>> Keys(const std::string& namespaceName) = 0;
};

// A view of `store` for a dry run, which never changes `store`:
//   Get answers with what Set gave this view for the key, else asks `store`;
//   Set only remembers the value in the view, and always succeeds;
//   Clear logs "Would remove: KEY" for each key that store.Clear would
//   remove (a password in KEY masked as Clear masks it) and removes
//   nothing; Keys is store.Keys.
// Errors: those of `store`'s Get and Keys.
std::unique_ptr<State> NewDryRunState(std::unique_ptr<State> store);

// Connects to the Redis server at `address` (see redis_connection.h: AUTH
// when there is a password, SELECT when the database is not 0, then PING),
// and returns a store that keeps that one connection for its whole life.
// Connecting may take 5 seconds, each later read or write 3 seconds. With a
// server named directly nothing is retried and a connection that failed once
// stays failed; through Sentinel a command follows a failover (see
// RedisConnection). Keys and values go to the server byte for byte.
// Errors: "dial tcp ADDRESS: TEXT" when the server cannot be reached
// ("connection refused", "i/o timeout", ...); the server's refusal of AUTH,
// SELECT or PING (e.g. "NOAUTH Authentication required.", "WRONGPASS ...");
// "i/o timeout" or the connection's error text when the server does not
// answer. The password never appears in an error.
[[nodiscard]] Result<std::unique_ptr<State>> NewRedisState(const RedisAddress& address);

// The same for the text of the -redis option ("host:port" or a redis:// URL),
// with the password of REDISCLI_AUTH when the text gives none. Errors: those
// of redisAddressFromOption, then those above.
[[nodiscard]] Result<std::unique_ptr<State>> NewRedisState(const std::string& address);

// The entry key of a repository in a namespace: "quorvane/NAMESPACE/URI".
std::string stateKey(const std::string& namespaceName, const std::string& uri);

}  // namespace quorvane
