// Where -prune's inventory lives: the keys of a namespace in Redis, read
// and written whole, and a dry run's view that changes nothing on the server.
// What a value holds is inventory.h's concern; here it is only text.
//
// Keys: "quorvane-objects/NAMESPACE/local" for the local folder and
// "quorvane-objects/NAMESPACE/URI" for a repository (URI as in its state key,
// password masked). The source of a key is what follows the namespace.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/redis_connection.h"
#include "support/error.h"

namespace quorvane {

// Where the values live. Calls are made one at a time from one thread.
class InventoryStore {
 public:
  virtual ~InventoryStore() = default;
  // The value under `key`, or nothing when there is none. Errors: the
  // connection's or server's error; "redis: unexpected reply to get".
  [[nodiscard]] virtual Result<std::optional<std::string>> read(const std::string& key) = 0;
  [[nodiscard]] virtual Result<void> write(const std::string& key, const std::string& value) = 0;
  [[nodiscard]] virtual Result<void> remove(const std::string& key) = 0;
  // The keys "quorvane-objects/NAMESPACE/*", sorted byte-wise. The namespace
  // is a validated Kubernetes name: it holds no pattern character.
  [[nodiscard]] virtual Result<std::vector<std::string>> keys(const std::string& namespaceName) = 0;
  // For -clear-state: removes every key of the namespace, logging
  // "Removing: KEY" before each (the dry-run view logs "Would remove: KEY"
  // and removes nothing). Errors: the listing's, or a removal's (the keys
  // before it are gone).
  [[nodiscard]] virtual Result<void> clear(const std::string& namespaceName) = 0;
};

// A store over its own connection to the server at `address` (see
// RedisConnection::open for the errors).
[[nodiscard]] Result<std::unique_ptr<InventoryStore>> NewRedisInventoryStore(const RedisAddress& address);

// A dry run's view of `store`: writes and removals are only remembered (and
// seen by later reads and listings of the view); `store` is only read.
std::unique_ptr<InventoryStore> NewDryRunInventoryStore(std::unique_ptr<InventoryStore> store);

// "quorvane-objects/NAMESPACE/SOURCE".
std::string inventoryKey(const std::string& namespaceName, const std::string& source);
// The source name of the local folder.
inline constexpr std::string_view kLocalSource = "local";

}  // namespace quorvane
