// For the tests of the inventory and of pruning: the namespace, repository and
// objects they use, a store kept in memory that counts the changes made to it,
// and an inventory's candidates as lines.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kube/inventory.h"

namespace quorvane::testing {

inline const std::string kNs = "shop";
inline const std::string kRepo = "https://git.example.com/shop/api.git";

inline KubeObject deployment(const std::string& name) { return {"apps/v1", "Deployment", "", name}; }
inline KubeObject configMap(const std::string& name) { return {"v1", "ConfigMap", "", name}; }

class MemoryInventoryStore final : public InventoryStore {
 public:
  std::map<std::string, std::string> values;
  int changes = 0;  // writes and removals

  Result<std::optional<std::string>> read(const std::string& key) override {
    auto found = values.find(key);
    if (found == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  Result<void> write(const std::string& key, const std::string& value) override {
    ++changes;
    values.insert_or_assign(key, value);
    return {};
  }
  Result<void> remove(const std::string& key) override {
    ++changes;
    values.erase(key);
    return {};
  }
  Result<std::vector<std::string>> keys(const std::string& namespaceName) override {
    std::vector<std::string> keys;
    for (const auto& [key, value] : values) {
      if (key.starts_with("quorvane-objects/" + namespaceName + "/")) keys.push_back(key);
    }
    return keys;
  }
  Result<void> clear(const std::string&) override { return fail("not used"); }
};

// "REF SOURCE ORDER" for each candidate, in the inventory's order.
inline std::vector<std::string> candidateLines(const Inventory& inventory) {
  std::vector<std::string> lines;
  for (const PruneCandidate& candidate : inventory.candidates()) {
    lines.push_back(kubeRef(candidate.object) + " " + candidate.source + " " +
                    std::to_string(candidate.order));
  }
  return lines;
}

}  // namespace quorvane::testing
