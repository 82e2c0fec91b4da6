#include "store/inventory_store.h"

#include <algorithm>
#include <map>
#include <set>

#include "support/log.h"
#include "support/url.h"

namespace quorvane {
namespace {

std::string keyPrefix(const std::string& namespaceName) { return "quorvane-objects/" + namespaceName + "/"; }

class RedisInventoryStore final : public InventoryStore {
 public:
  explicit RedisInventoryStore(std::unique_ptr<RedisConnection> connection)
      : connection_(std::move(connection)) {}

  Result<std::optional<std::string>> read(const std::string& key) override {
    auto reply = connection_->command({"get", key});
    if (!reply) return std::unexpected(reply.error());
    if (reply->kind == RedisReply::Kind::nil) return std::optional<std::string>();
    if (reply->kind != RedisReply::Kind::text) return fail("redis: unexpected reply to get");
    return std::optional<std::string>(std::move(reply->text));
  }

  Result<void> write(const std::string& key, const std::string& value) override {
    auto reply = connection_->command({"set", key, value});
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  Result<void> remove(const std::string& key) override {
    auto reply = connection_->command({"del", key});
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  Result<std::vector<std::string>> keys(const std::string& namespaceName) override {
    auto reply = connection_->command({"keys", keyPrefix(namespaceName) + "*"});
    if (!reply) return std::unexpected(reply.error());
    if (reply->kind != RedisReply::Kind::array) return fail("redis: unexpected reply to keys");
    std::vector<std::string> keys;
    for (const RedisReply& element : reply->elements) {
      if (element.kind != RedisReply::Kind::text) return fail("redis: unexpected reply to keys");
      keys.push_back(element.text);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  Result<void> clear(const std::string& namespaceName) override {
    auto listed = keys(namespaceName);
    if (!listed) return std::unexpected(listed.error());
    for (const std::string& key : *listed) {
      // Keys hold URIs whose passwords are already masked; masking again on
      // the way to the log keeps a hand-written key from leaking one.
      logLine({"Removing:", redactUrl(key)});
      auto removed = remove(key);
      if (!removed) return removed;
    }
    return {};
  }

 private:
  std::unique_ptr<RedisConnection> connection_;
};

class DryRunInventoryStore final : public InventoryStore {
 public:
  explicit DryRunInventoryStore(std::unique_ptr<InventoryStore> store) : store_(std::move(store)) {}

  Result<std::optional<std::string>> read(const std::string& key) override {
    auto changed = changes_.find(key);
    if (changed != changes_.end()) return changed->second;
    return store_->read(key);
  }

  Result<void> write(const std::string& key, const std::string& value) override {
    changes_.insert_or_assign(key, value);
    return {};
  }

  Result<void> remove(const std::string& key) override {
    changes_.insert_or_assign(key, std::nullopt);
    return {};
  }

  Result<std::vector<std::string>> keys(const std::string& namespaceName) override {
    auto listed = store_->keys(namespaceName);
    if (!listed) return std::unexpected(listed.error());
    std::set<std::string> keys(listed->begin(), listed->end());
    const std::string prefix = keyPrefix(namespaceName);
    for (const auto& [key, value] : changes_) {
      if (!key.starts_with(prefix)) continue;
      if (value) {
        keys.insert(key);
      } else {
        keys.erase(key);
      }
    }
    return std::vector<std::string>(keys.begin(), keys.end());
  }

  Result<void> clear(const std::string& namespaceName) override {
    auto listed = keys(namespaceName);
    if (!listed) return std::unexpected(listed.error());
    for (const std::string& key : *listed) logLine({"Would remove:", redactUrl(key)});
    return {};
  }

 private:
  std::unique_ptr<InventoryStore> store_;
  std::map<std::string, std::optional<std::string>> changes_;  // nothing: removed
};

}  // namespace

Result<std::unique_ptr<InventoryStore>> NewRedisInventoryStore(const RedisAddress& address) {
  auto connection = RedisConnection::open(address);
  if (!connection) return std::unexpected(connection.error());
  return std::unique_ptr<InventoryStore>(std::make_unique<RedisInventoryStore>(std::move(*connection)));
}

std::unique_ptr<InventoryStore> NewDryRunInventoryStore(std::unique_ptr<InventoryStore> store) {
  return std::make_unique<DryRunInventoryStore>(std::move(store));
}

std::string inventoryKey(const std::string& namespaceName, const std::string& source) {
  return keyPrefix(namespaceName) + source;
}

}  // namespace quorvane
