// For the tests of the inventory and of pruning: the namespace, repository and
// objects they use, a store kept in memory that counts the changes made to it
// and the log lines of a piece of code (memory_store.h), and an
// inventory's candidates as lines.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kube/inventory.h"
#include "world/memory_store.h"

namespace quorvane::testing {

inline const std::string kNs = "shop";
inline const std::string kRepo = "https://git.example.com/shop/api.git";

inline KubeObject deployment(const std::string& name) { return {"apps/v1", "Deployment", "", name}; }
inline KubeObject configMap(const std::string& name) { return {"v1", "ConfigMap", "", name}; }

// The store in memory of the store's tests, for inventories.
using MemoryInventoryStore = MemoryStore;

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
