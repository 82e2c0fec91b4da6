// Where -state keeps a namespace's deployment state in the cluster: the
// namespace that holds it, the names of its two ConfigMaps and its Lease,
// and the data key of a repository's records.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace quorvane {

// The -state option.
struct StateOption {
  // Empty for "kubernetes": each namespace keeps its own state. For
  // "kubernetes:NAMESPACE", the one namespace that keeps every namespace's.
  std::string sharedNamespace;
};

// Reads -state: "kubernetes" or "kubernetes:NAMESPACE" (NAMESPACE a valid
// namespace name, see validNamespace). Errors: `Invalid -state "TEXT": use
// "kubernetes" or "kubernetes:NAMESPACE"`.
[[nodiscard]] Result<StateOption> parseStateOption(std::string_view text);

// Where the state of the namespace deployed to, `target`, lives. In a
// shared namespace every name ends in "-TARGET", so that the namespaces
// deployed to never share a record or a lock.
struct ClusterPlace {
  std::string target;
  std::string namespaceName;       // target, or the shared namespace
  bool shared = false;             // kept in the shared namespace
  std::string stateConfigMap;      // "quorvane-state"[-TARGET]: the deployed commits
  std::string inventoryConfigMap;  // "quorvane-objects"[-TARGET]: -prune's inventory
  std::string lease;               // "quorvane-lock"[-TARGET]: the deployment lock
};
ClusterPlace clusterPlace(const StateOption& option, const std::string& target);

// The label every object of the state carries, and its value.
inline constexpr std::string_view kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedByValue = "quorvane";

// The line added to an error the API server gave as Forbidden: what the
// identity of the run must be granted in `namespaceName`.
std::string roleNeeded(const std::string& namespaceName);

// The data key of a repository: "r-" and the first 16 hex digits of the
// SHA-256 of `uri`, the URI as its Redis key writes it (password masked).
std::string recordKey(std::string_view uri);

}  // namespace quorvane
