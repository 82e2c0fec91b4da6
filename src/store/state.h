// The deployed commits: which commit of each repository was deployed last
// into a namespace, as the keys "quorvane/NAMESPACE/URI" of the run's store
// (URI with its password masked), each holding the commit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/key_value_store.h"
#include "support/error.h"

namespace quorvane {

// The view of one namespace's deployed commits; `store` must outlive it.
class DeployedCommits {
 public:
  DeployedCommits(KeyValueStore& store, std::string namespaceName)
      : store_(&store), namespace_(std::move(namespaceName)) {}

  // The commit recorded for `uri`, or nothing. Errors: the store's.
  [[nodiscard]] Result<std::optional<std::string>> read(const std::string& uri);

  // Records `commit` for `uri`, whatever was recorded. Errors: the store's.
  [[nodiscard]] Result<void> write(const std::string& uri, const std::string& commit);

  // Every key of the namespace, in the store's order. The namespace is a
  // validated Kubernetes name: it holds no pattern character. Errors: the
  // store's.
  [[nodiscard]] Result<std::vector<std::string>> list();

  // For -clear-state: KeyValueStore::clear of list(). Errors: list's, then
  // clear's.
  [[nodiscard]] Result<void> clear();

  const KeyValueStore& store() const { return *store_; }

 private:
  KeyValueStore* store_;
  std::string namespace_;
};

// "quorvane/NAMESPACE/URI".
std::string stateKey(const std::string& namespaceName, const std::string& uri);

}  // namespace quorvane
