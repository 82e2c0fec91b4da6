#include "store/inventory_store.h"

#include <algorithm>

namespace quorvane {

Result<std::vector<std::string>> InventoryRecords::sources() {
  const std::string prefix = inventoryKey(namespace_, "");
  auto keys = store_->list(prefix);
  if (!keys) return std::unexpected(keys.error());
  std::vector<std::string> sources;
  for (const std::string& key : *keys) sources.push_back(key.substr(prefix.size()));
  std::sort(sources.begin(), sources.end());
  return sources;
}

Result<std::optional<std::string>> InventoryRecords::read(const std::string& source) {
  return readValue(*store_, inventoryKey(namespace_, source));
}

Result<void> InventoryRecords::write(const std::string& source, const std::string& value) {
  return writeValue(*store_, inventoryKey(namespace_, source), value);
}

Result<void> InventoryRecords::remove(const std::string& source) {
  return store_->remove(inventoryKey(namespace_, source));
}

Result<void> InventoryRecords::clear() {
  auto listed = sources();
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> keys;
  for (const std::string& source : *listed) keys.push_back(inventoryKey(namespace_, source));
  return store_->clear(keys);
}

std::string InventoryRecords::shownKey(const std::string& source) const {
  return store_->shownKey(inventoryKey(namespace_, source));
}

std::string inventoryKey(const std::string& namespaceName, const std::string& source) {
  return "quorvane-objects/" + namespaceName + "/" + source;
}

}  // namespace quorvane
