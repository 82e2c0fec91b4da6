#include "store/dry_run_store.h"

#include <map>
#include <set>

#include "support/log.h"

namespace quorvane {
namespace {

class DryRunStore final : public KeyValueStore {
 public:
  explicit DryRunStore(std::unique_ptr<KeyValueStore> store) : store_(std::move(store)) {}

  Result<std::optional<StoredValue>> read(const std::string& key) override {
    auto changed = changes_.find(key);
    if (changed != changes_.end()) return changed->second;
    return store_->read(key);
  }

  Result<bool> write(const std::string& key, const std::string& value,
                     const WriteCondition& condition) override {
    if (condition.kind != WriteCondition::Kind::always) {
      auto current = read(key);
      if (!current) return std::unexpected(current.error());
      const bool holds = condition.kind == WriteCondition::Kind::ifAbsent
                             ? !current->has_value()
                             : current->has_value() && (*current)->revision == condition.revision;
      if (!holds) return false;
    }
    changes_.insert_or_assign(key, StoredValue{value, "dry-run-" + std::to_string(++writes_)});
    return true;
  }

  Result<void> remove(const std::string& key) override {
    changes_.insert_or_assign(key, std::nullopt);
    return {};
  }

  Result<std::vector<std::string>> list(const std::string& prefix) override {
    auto listed = store_->list(prefix);
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (std::string& key : *listed) {
      auto changed = changes_.find(key);
      if (changed != changes_.end() && !changed->second) continue;
      seen.insert(key);
      keys.push_back(std::move(key));
    }
    for (const auto& [key, value] : changes_) {
      if (value && key.starts_with(prefix) && !seen.contains(key)) keys.push_back(key);
    }
    return keys;
  }

  std::string shownKey(const std::string& key) const override { return store_->shownKey(key); }
  Result<void> load() override { return store_->load(); }
  std::string_view place() const override { return store_->place(); }
  bool ownsMessage(const Error& error) const override { return store_->ownsMessage(error); }

  Result<void> clear(const std::vector<std::string>& keys) override {
    for (const std::string& key : keys) logLine({"Would remove:", shownKey(key)});
    return {};
  }

 private:
  std::unique_ptr<KeyValueStore> store_;
  std::map<std::string, std::optional<StoredValue>> changes_;  // nothing: removed
  long long writes_ = 0;
};

}  // namespace

std::unique_ptr<KeyValueStore> newDryRunStore(std::unique_ptr<KeyValueStore> store) {
  return std::make_unique<DryRunStore>(std::move(store));
}

}  // namespace quorvane
