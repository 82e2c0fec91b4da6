// For the unit tests of whatever keeps its records in the run's store: a
// store held in memory that counts the changes made to it (and, through
// log.h, the log lines of a piece of code).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/key_value_store.h"
#include "support/url.h"
#include "world/log.h"

namespace quorvane::testing {

// Values by key, listed in key order; a value is its own revision, a key is
// shown with its password masked and the store is named, as in Redis. A read of the key
// `failing` fails with "i/o timeout".
class MemoryStore final : public KeyValueStore {
 public:
  std::map<std::string, std::string> values;
  int changes = 0;  // writes and removals
  int reads = 0;
  std::string failing;

  Result<std::optional<StoredValue>> read(const std::string& key) override {
    ++reads;
    if (key == failing) return fail("i/o timeout");
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return StoredValue{found->second, found->second};
  }
  Result<bool> write(const std::string& key, const std::string& value,
                     const WriteCondition& condition) override {
    auto found = values.find(key);
    if (condition.kind == WriteCondition::Kind::ifAbsent && found != values.end()) return false;
    if (condition.kind == WriteCondition::Kind::ifUnchanged &&
        (found == values.end() || found->second != condition.revision)) {
      return false;
    }
    ++changes;
    values.insert_or_assign(key, value);
    return true;
  }
  Result<void> remove(const std::string& key) override {
    ++changes;
    values.erase(key);
    return {};
  }
  Result<std::vector<std::string>> list(const std::string& prefix) override {
    std::vector<std::string> keys;
    for (const auto& [key, value] : values) {
      if (key.starts_with(prefix)) keys.push_back(key);
    }
    return keys;
  }
  std::string shownKey(const std::string& key) const override { return redactUrl(key); }
  std::string_view place() const override { return "redis"; }
};

}  // namespace quorvane::testing
