/*
 * Maps each repository URI to a store key built by stateKey, so reading, writing, listing and
 * clearing agree on one layout.
 */
#include "store/state.h"

namespace quorvane {

Result<std::optional<std::string>> DeployedCommits::read(const std::string& uri) {
  return readValue(*store_, stateKey(namespace_, uri));
}

Result<void> DeployedCommits::write(const std::string& uri, const std::string& commit) {
  return writeValue(*store_, stateKey(namespace_, uri), commit);
}

Result<std::vector<std::string>> DeployedCommits::list() {
  return store_->list(stateKey(namespace_, ""));
}

Result<void> DeployedCommits::clear() {
  auto keys = list();
  // A failed listing returns here, before anything is removed.
  if (!keys) return std::unexpected(keys.error());
  return store_->clear(*keys);
}

std::string stateKey(const std::string& namespaceName, const std::string& uri) {
  // The slash after the namespace keeps "dev" from matching "quorvane/dev2/".
  return "quorvane/" + namespaceName + "/" + uri;
}

}  // namespace quorvane
