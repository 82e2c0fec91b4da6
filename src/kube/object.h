// One Kubernetes object named by a manifest: what -wait waits for and what
// -prune keeps in its inventory.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

struct KubeObject {
  std::string apiVersion;     // "apps/v1", "v1", ...
  std::string kind;           // "Deployment"
  std::string namespaceName;  // metadata.namespace as written, or empty
  std::string name;           // metadata.name

  bool operator==(const KubeObject&) const = default;
};

// How kubectl is told a kind: "KIND.VERSION.GROUP" for an apiVersion
// "GROUP/VERSION" ("Deployment.v1.apps"), "KIND" for the core group
// ("ConfigMap", apiVersion "v1").
std::string kubeType(const KubeObject& object);

// How kubectl is told which object: "KIND.VERSION.GROUP/NAME" for an
// apiVersion "GROUP/VERSION" ("Deployment.v1.apps/web"), "KIND/NAME" for the
// core group ("ConfigMap/settings", apiVersion "v1").
std::string kubeRef(const KubeObject& object);

// The API group of an apiVersion "GROUP/VERSION" ("apps" for "apps/v1"):
// what identifies a kind along with its name, as one object is served under
// several versions. Empty for the core group ("v1").
std::string kubeApiGroup(std::string_view apiVersion);

// How an item of kubectl's answer is matched with the object asked for: by
// group, kind and name, as kubectl may answer in another version of the group.
std::string kubeAnswerKey(std::string_view apiVersion, std::string_view kind, std::string_view name);

}  // namespace quorvane
