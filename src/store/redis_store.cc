#include "store/redis_store.h"

#include "support/url.h"

namespace quorvane {
namespace {

// Writes only while the key still holds the value read (a value is its own
// revision in Redis): 1 when it wrote, else 0.
constexpr std::string_view kWriteIfUnchangedScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then redis.call('set', KEYS[1], ARGV[2]) return 1 end "
    "return 0";

// KEYS takes a glob pattern: the prefix matches itself only with its
// pattern characters escaped.
std::string prefixPattern(const std::string& prefix) {
  std::string pattern;
  for (char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "*";
}

class RedisStore final : public KeyValueStore {
 public:
  explicit RedisStore(std::unique_ptr<RedisConnection> connection)
      : connection_(std::move(connection)) {}

  Result<std::optional<StoredValue>> read(const std::string& key) override {
    auto reply = command(key, {"get", key});
    if (!reply) return std::unexpected(reply.error());
    if (reply->kind == RedisReply::Kind::nil) return std::nullopt;
    if (reply->kind != RedisReply::Kind::text) return fail("redis: unexpected reply to get");
    std::string revision = reply->text;
    return StoredValue{std::move(reply->text), std::move(revision)};
  }

  Result<bool> write(const std::string& key, const std::string& value,
                     const WriteCondition& condition) override {
    switch (condition.kind) {
      case WriteCondition::Kind::always: {
        auto reply = command(key, {"set", key, value});
        if (!reply) return std::unexpected(reply.error());
        return true;
      }
      case WriteCondition::Kind::ifAbsent: {
        auto reply = command(key, {"set", key, value, "nx"});
        if (!reply) return std::unexpected(reply.error());
        return reply->kind == RedisReply::Kind::text;
      }
      case WriteCondition::Kind::ifUnchanged:
        break;
    }
    auto reply = command(key, {"eval", kWriteIfUnchangedScript, "1", key, condition.revision, value});
    if (!reply) return std::unexpected(reply.error());
    if (reply->kind != RedisReply::Kind::integer) return fail("redis: unexpected reply to eval");
    return reply->integer == 1;
  }

  Result<void> remove(const std::string& key) override {
    auto reply = command(key, {"del", key});
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  Result<std::vector<std::string>> list(const std::string& prefix) override {
    auto reply = connection_->command({"keys", prefixPattern(prefix)});
    if (!reply) return std::unexpected(reply.error());
    if (reply->kind != RedisReply::Kind::array) return fail("redis: unexpected reply to keys");
    std::vector<std::string> keys;
    for (RedisReply& element : reply->elements) {
      if (element.kind != RedisReply::Kind::text) return fail("redis: unexpected reply to keys");
      keys.push_back(std::move(element.text));
    }
    return keys;
  }

  std::string shownKey(const std::string& key) const override { return redactUrl(key); }
  std::string_view place() const override { return "redis"; }

 private:
  Result<RedisReply> command(const std::string& key, std::initializer_list<std::string_view> words) {
    auto reply = connection_->command(words);
    if (!reply) return std::unexpected(namingWrongTypeKey(std::move(reply.error()), key));
    return reply;
  }

  std::unique_ptr<RedisConnection> connection_;
};

class RedisBackend final : public StateBackend {
 public:
  explicit RedisBackend(RedisAddress address) : address_(std::move(address)) {}

  Result<std::unique_ptr<KeyValueStore>> openStore() override { return openRedisStore(address_); }

  Result<std::unique_ptr<DeploymentLock>> takeLock(const std::string& namespaceName,
                                                   const LockWait& wait) override {
    auto taken = NamespaceLock::take(address_, namespaceName, wait);
    if (!taken) return std::unexpected(taken.error());
    return std::unique_ptr<DeploymentLock>(std::move(*taken));
  }

 private:
  RedisAddress address_;
};

}  // namespace

Result<std::unique_ptr<KeyValueStore>> openRedisStore(const RedisAddress& address) {
  auto connection = RedisConnection::open(address);
  if (!connection) return std::unexpected(connection.error());
  return std::unique_ptr<KeyValueStore>(std::make_unique<RedisStore>(std::move(*connection)));
}

std::unique_ptr<StateBackend> newRedisBackend(RedisAddress address) {
  return std::make_unique<RedisBackend>(std::move(address));
}

}  // namespace quorvane
