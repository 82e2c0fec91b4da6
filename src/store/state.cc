#include "store/state.h"

#include <map>
#include <string_view>
#include <vector>

#include "support/log.h"
#include "support/url.h"

namespace quorvane {
namespace {

class RedisState final : public State {
 public:
  explicit RedisState(std::unique_ptr<RedisConnection> connection)
      : connection_(std::move(connection)) {}

  Result<std::vector<std::string>> Keys(const std::string& namespaceName) override {
    auto reply = connection_->command({"keys", "quorvane/" + namespaceName + "/*"});
    if (!reply) return std::unexpected(reply.error());
    if (reply->kind != RedisReply::Kind::array) return fail("redis: unexpected reply to keys");
    std::vector<std::string> keys;
    for (const RedisReply& element : reply->elements) {
      if (element.kind != RedisReply::Kind::text) return fail("redis: unexpected reply to keys");
      keys.push_back(element.text);
    }
    return keys;
  }

  Result<void> Clear(const std::string& namespaceName) override {
    auto keys = Keys(namespaceName);
    if (!keys) return std::unexpected(keys.error());
    for (const std::string& key : *keys) {
      logLine({"Removing:", redactUrl(key)});
      auto removed = connection_->command({"del", key});
      if (!removed) return std::unexpected(removed.error());
    }
    return {};
  }

  Result<std::optional<std::string>> Get(const std::string& key) override {
    auto reply = connection_->command({"get", key});
    if (!reply) return std::unexpected(reply.error());
    switch (reply->kind) {
      case RedisReply::Kind::nil:
        return std::nullopt;
      case RedisReply::Kind::text:
        return reply->text;
      default:
        return fail("redis: unexpected reply to get");
    }
  }

  Result<void> Set(const std::string& key, const std::string& value) override {
    auto reply = connection_->command({"set", key, value});
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

 private:
  std::unique_ptr<RedisConnection> connection_;
};

// A dry run's store: it reads through to the real one and never writes to
// it. What the run would have written is kept here, so later reads in the
// same run see it as they would in a real run.
class DryRunState final : public State {
 public:
  explicit DryRunState(std::unique_ptr<State> store) : store_(std::move(store)) {}

  Result<std::vector<std::string>> Keys(const std::string& namespaceName) override {
    return store_->Keys(namespaceName);
  }

  Result<void> Clear(const std::string& namespaceName) override {
    auto keys = store_->Keys(namespaceName);
    if (!keys) return std::unexpected(keys.error());
    for (const std::string& key : *keys) logLine({"Would remove:", redactUrl(key)});
    return {};
  }

  Result<std::optional<std::string>> Get(const std::string& key) override {
    auto written = written_.find(key);
    if (written != written_.end()) return written->second;
    return store_->Get(key);
  }

  Result<void> Set(const std::string& key, const std::string& value) override {
    written_.insert_or_assign(key, value);
    return {};
  }

 private:
  std::unique_ptr<State> store_;
  std::map<std::string, std::string> written_;
};

}  // namespace

std::unique_ptr<State> NewDryRunState(std::unique_ptr<State> store) {
  return std::make_unique<DryRunState>(std::move(store));
}

Result<std::unique_ptr<State>> NewRedisState(const RedisAddress& address) {
  auto connection = RedisConnection::open(address);
  if (!connection) return std::unexpected(connection.error());
  return std::unique_ptr<State>(std::make_unique<RedisState>(std::move(*connection)));
}

Result<std::unique_ptr<State>> NewRedisState(const std::string& address) {
  auto parsed = redisAddressFromOption(address);
  if (!parsed) return std::unexpected(parsed.error());
  return NewRedisState(*parsed);
}

std::string stateKey(const std::string& namespaceName, const std::string& uri) {
  return "quorvane/" + namespaceName + "/" + uri;
}

}  // namespace quorvane
