#include "store/cluster_names.h"

#include <openssl/sha.h>

#include <cstdio>

#include "kube/kubectl.h"

namespace quorvane {

Result<StateOption> parseStateOption(std::string_view text) {
  constexpr std::string_view kind = "kubernetes";
  if (text == kind) return StateOption{};
  if (text.starts_with(kind) && text.size() > kind.size() && text[kind.size()] == ':') {
    std::string_view shared = text.substr(kind.size() + 1);
    if (validNamespace(shared)) return StateOption{std::string(shared)};
  }
  return fail("Invalid -state \"" + std::string(text) +
              "\": use \"kubernetes\" or \"kubernetes:NAMESPACE\"");
}

ClusterPlace clusterPlace(const StateOption& option, const std::string& target) {
  ClusterPlace place;
  place.target = target;
  place.shared = !option.sharedNamespace.empty();
  place.namespaceName = place.shared ? option.sharedNamespace : target;
  const std::string suffix = place.shared ? "-" + target : "";
  place.stateConfigMap = "quorvane-state" + suffix;
  place.inventoryConfigMap = "quorvane-objects" + suffix;
  place.lease = "quorvane-lock" + suffix;
  return place;
}

std::string roleNeeded(const std::string& namespaceName) {
  return "The deployment state needs a Role in namespace " + namespaceName +
         " that grants get, create and update on configmaps and on leases (coordination.k8s.io)";
}

std::string recordKey(std::string_view uri) {
  unsigned char digest[SHA256_DIGEST_LENGTH] = {};
  // The one-shot digest works on a context of its own on the stack: it
  // cannot fail.
  SHA256(reinterpret_cast<const unsigned char*>(uri.data()), uri.size(), digest);
  std::string key = "r-";
  char hex[3];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    key += hex;
  }
  return key;
}

}  // namespace quorvane
