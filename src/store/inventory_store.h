// Where -prune's inventory lives: one value per namespace and source in the
// run's store, read and written whole. What a value holds is inventory.h's
// concern; here it is only text.
//
// Keys: "quorvane-objects/NAMESPACE/local" for the local folder and
// "quorvane-objects/NAMESPACE/URI" for a repository (URI as in its state key,
// password masked). The source of a key is what follows the namespace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/key_value_store.h"
#include "support/error.h"

namespace quorvane {

// The view of one namespace's inventory; `store` must outlive it.
class InventoryRecords {
 public:
  InventoryRecords(KeyValueStore& store, std::string namespaceName)
      : store_(&store), namespace_(std::move(namespaceName)) {}

  // The sources that have a value, sorted byte-wise (so are their keys).
  // The namespace is a validated Kubernetes name: it holds no pattern
  // character. Errors: the store's.
  [[nodiscard]] Result<std::vector<std::string>> sources();
  // The value of `source`, or nothing. Errors: the store's.
  [[nodiscard]] Result<std::optional<std::string>> read(const std::string& source);
  // Errors: the store's.
  [[nodiscard]] Result<void> write(const std::string& source, const std::string& value);
  [[nodiscard]] Result<void> remove(const std::string& source);
  // For -clear-state: KeyValueStore::clear of every source's key, in
  // sources() order. Errors: sources()', then clear's.
  [[nodiscard]] Result<void> clear();

  // The key of `source` as the log shows it (KeyValueStore::shownKey).
  std::string shownKey(const std::string& source) const;

  const KeyValueStore& store() const { return *store_; }

 private:
  KeyValueStore* store_;
  std::string namespace_;
};

// "quorvane-objects/NAMESPACE/SOURCE".
std::string inventoryKey(const std::string& namespaceName, const std::string& source);
// The source name of the local folder.
inline constexpr std::string_view kLocalSource = "local";

}  // namespace quorvane
