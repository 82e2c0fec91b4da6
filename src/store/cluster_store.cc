#include "store/cluster_store.h"

#include <map>
#include <optional>
#include <set>

#include "kube/kubectl.h"
#include "kube/status.h"
#include "store/config_map_records.h"
#include "store/inventory_store.h"
#include "store/lease_lock.h"
#include "support/json.h"
#include "support/log.h"
#include "support/url.h"

namespace quorvane {
namespace {

// The annotation of the inventory's ConfigMap that names the repository of
// a data key: "quorvane/r-0123456789abcdef".
std::string sourceAnnotation(const std::string& dataKey) { return "quorvane/" + dataKey; }

bool isRecordKey(std::string_view key) {
  if (key.size() != 18 || !key.starts_with("r-")) return false;
  for (char c : key.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string stateValue(const std::string& uri, const std::string& commit) {
  std::string json;
  JsonObject(json).text("uri", uri).text("commit", commit);
  return json;
}

class ClusterStore final : public KeyValueStore {
 public:
  explicit ClusterStore(const ClusterPlace& place)
      : place_(place),
        state_(place, place.stateConfigMap, "state"),
        inventory_(place, place.inventoryConfigMap, "inventory"),
        prefixes_{"quorvane/" + place.target + "/", "quorvane-objects/" + place.target + "/"} {}

  Result<void> load() override {
    return owned([&]() -> Result<void> {
      if (Result<void> read = state_.read(); !read) return read;
      auto keys = listed(Kind::state);
      if (!keys) return std::unexpected(keys.error());
      return {};
    }());
  }

  Result<std::optional<StoredValue>> read(const std::string& key) override {
    return owned([&]() -> Result<std::optional<StoredValue>> {
      auto target = parse(key);
      if (!target) return std::unexpected(target.error());
      auto records = loaded(target->kind);
      if (!records) return std::unexpected(records.error());
      auto found = (*records)->content().data.find(target->dataKey);
      if (found == (*records)->content().data.end()) return std::nullopt;
      if (target->kind == Kind::inventory) return StoredValue{found->second, found->second};
      auto record = stateRecord(target->dataKey, found->second);
      if (!record) return std::unexpected(record.error());
      return StoredValue{record->commit, record->commit};
    }());
  }

  Result<bool> write(const std::string& key, const std::string& value,
                     const WriteCondition& condition) override {
    return owned([&]() -> Result<bool> {
      auto target = parse(key);
      if (!target) return std::unexpected(target.error());
      auto records = loaded(target->kind);
      if (!records) return std::unexpected(records.error());
      const bool state = target->kind == Kind::state;
      const std::string stored = state ? stateValue(target->name, value) : value;
      return (*records)->update([&](RecordContent& content) {
        auto found = content.data.find(target->dataKey);
        std::optional<std::string> current;
        if (found != content.data.end()) {
          current = found->second;
          if (state) {
            auto record = parseStateRecord(found->second);
            current = record ? record->commit : found->second;
          }
        }
        if (condition.kind == WriteCondition::Kind::ifAbsent && current) return Edit::refused;
        if (condition.kind == WriteCondition::Kind::ifUnchanged && current != condition.revision) {
          return Edit::refused;
        }
        Edit edit = Edit::none;
        if (found == content.data.end() || found->second != stored) {
          content.data.insert_or_assign(target->dataKey, stored);
          edit = Edit::changed;
        }
        if (!state && target->dataKey != kLocalSource) {
          auto [named, added] = content.annotations.try_emplace(sourceAnnotation(target->dataKey), target->name);
          if (added || named->second != target->name) {
            named->second = target->name;
            edit = Edit::changed;
          }
        }
        return edit;
      });
    }());
  }

  Result<void> remove(const std::string& key) override { return clear({key}, false); }

  Result<std::vector<std::string>> list(const std::string& prefix) override {
    return owned([&]() -> Result<std::vector<std::string>> {
      std::vector<std::string> keys;
      for (Kind kind : {Kind::state, Kind::inventory}) {
        const std::string& own = prefixes_[static_cast<int>(kind)];
        if (!own.starts_with(prefix) && !prefix.starts_with(own)) continue;
        auto listed = this->listed(kind);
        if (!listed) return std::unexpected(listed.error());
        for (std::string& key : *listed) {
          if (key.starts_with(prefix)) keys.push_back(std::move(key));
        }
      }
      return keys;
    }());
  }

  std::string shownKey(const std::string& key) const override {
    auto target = parse(key);
    if (!target) return redactUrl(key);
    return records(target->kind).name() + "/" + target->dataKey;
  }

  // Each ConfigMap in one write: logging every key first, as the Redis
  // store logs before each removal.
  Result<void> clear(const std::vector<std::string>& keys) override { return clear(keys, true); }

  std::string_view place() const override { return "the cluster"; }

  bool ownsMessage(const Error& error) const override { return owned_.contains(error.message); }

 private:
  enum class Kind { state = 0, inventory = 1 };
  struct Target {
    Kind kind;
    std::string name;     // the URI, or the inventory's source
    std::string dataKey;  // in the ConfigMap
  };

  Result<Target> parse(const std::string& key) const {
    for (Kind kind : {Kind::state, Kind::inventory}) {
      const std::string& own = prefixes_[static_cast<int>(kind)];
      if (!key.starts_with(own) || key.size() == own.size()) continue;
      std::string name = key.substr(own.size());
      std::string dataKey = kind == Kind::inventory && name == kLocalSource ? name : recordKey(name);
      return Target{kind, std::move(name), std::move(dataKey)};
    }
    return fail(redactUrl(key) + " is not a key of the state of " + place_.target);
  }

  ConfigMapRecords& records(Kind kind) { return kind == Kind::state ? state_ : inventory_; }
  const ConfigMapRecords& records(Kind kind) const { return kind == Kind::state ? state_ : inventory_; }

  // The records of `kind`, read when they were not yet.
  Result<ConfigMapRecords*> loaded(Kind kind) {
    ConfigMapRecords& chosen = records(kind);
    if (!chosen.loaded()) {
      if (Result<void> read = chosen.read(); !read) return std::unexpected(read.error());
    }
    return &chosen;
  }

  Result<StateRecord> stateRecord(const std::string& dataKey, const std::string& value) const {
    const std::string damaged = "Damaged state record " + state_.name() + "/" + dataKey + ": ";
    if (!isRecordKey(dataKey)) return fail(damaged + "not a repository's key");
    auto record = parseStateRecord(value);
    if (!record) return fail(damaged + record.error().message);
    if (recordKey(record->uri) != dataKey) return fail(damaged + "its uri " + redactUrl(record->uri) + " has another key");
    return record;
  }

  // The store's keys of `kind`, each of its records checked.
  Result<std::vector<std::string>> listed(Kind kind) {
    auto records = loaded(kind);
    if (!records) return std::unexpected(records.error());
    const RecordContent& content = (*records)->content();
    const std::string& own = prefixes_[static_cast<int>(kind)];
    std::vector<std::string> keys;
    for (const auto& [dataKey, value] : content.data) {
      if (kind == Kind::state) {
        auto record = stateRecord(dataKey, value);
        if (!record) return std::unexpected(record.error());
        keys.push_back(own + record->uri);
        continue;
      }
      const std::string damaged = "Damaged inventory " + inventory_.name() + "/" + dataKey + ": ";
      if (dataKey == kLocalSource) {
        keys.push_back(own + dataKey);
        continue;
      }
      if (!isRecordKey(dataKey)) return fail(damaged + "not a source's key");
      auto named = content.annotations.find(sourceAnnotation(dataKey));
      if (named == content.annotations.end() || recordKey(named->second) != dataKey) {
        return fail(damaged + "no repository is named for it");
      }
      keys.push_back(own + named->second);
    }
    return keys;
  }

  Result<void> clear(const std::vector<std::string>& keys, bool logged) {
    return owned([&]() -> Result<void> {
      std::map<Kind, std::vector<Target>> byKind;
      for (const std::string& key : keys) {
        auto target = parse(key);
        if (!target) return std::unexpected(target.error());
        if (logged) logLine({"Removing:", shownKey(key)});
        byKind[target->kind].push_back(std::move(*target));
      }
      for (const auto& [kind, targets] : byKind) {
        auto chosen = loaded(kind);
        if (!chosen) return std::unexpected(chosen.error());
        auto removed = (*chosen)->update([&](RecordContent& content) {
          Edit edit = Edit::none;
          for (const Target& target : targets) {
            if (content.data.erase(target.dataKey) > 0) edit = Edit::changed;
            if (content.annotations.erase(sourceAnnotation(target.dataKey)) > 0) edit = Edit::changed;
          }
          return edit;
        });
        if (!removed) return std::unexpected(removed.error());
      }
      return {};
    }());
  }

  // `result`, its error remembered as one of the store's own.
  template <class T>
  Result<T> owned(Result<T> result) const {
    if (!result) owned_.insert(result.error().message);
    return result;
  }

  ClusterPlace place_;
  ConfigMapRecords state_;
  ConfigMapRecords inventory_;
  std::string prefixes_[2];  // by Kind
  mutable std::set<std::string> owned_;
};

class ClusterBackend final : public StateBackend {
 public:
  ClusterBackend(const StateOption& option, const std::string& target)
      : option_(option), place_(clusterPlace(option, target)) {}

  Result<std::unique_ptr<KeyValueStore>> openStore() override {
    if (place_.shared) {
      auto present = probeNamespace(place_.namespaceName);
      if (!present) return std::unexpected(present.error());
      if (!*present) return fail("The state namespace " + place_.namespaceName + " does not exist");
    }
    return newClusterStore(place_);
  }

  Result<std::unique_ptr<DeploymentLock>> takeLock(const std::string& namespaceName,
                                                   const LockWait& wait) override {
    auto taken = LeaseLock::take(clusterPlace(option_, namespaceName), wait);
    if (!taken) return std::unexpected(taken.error());
    return std::unique_ptr<DeploymentLock>(std::move(*taken));
  }

 private:
  StateOption option_;
  ClusterPlace place_;
};

}  // namespace

std::unique_ptr<KeyValueStore> newClusterStore(const ClusterPlace& place) {
  return std::make_unique<ClusterStore>(place);
}

std::unique_ptr<StateBackend> newClusterBackend(const StateOption& option, const std::string& target) {
  return std::make_unique<ClusterBackend>(option, target);
}

}  // namespace quorvane
