// One Kubernetes object named by a manifest: what -wait waits for and what
// -prune keeps in its inventory.
#pragma once

#include <string>

namespace quorvane {

struct KubeObject {
  std::string apiVersion;     // "apps/v1", "v1", ...
  std::string kind;           // "Deployment"
  std::string namespaceName;  // metadata.namespace as written, or empty
  std::string name;           // metadata.name

  bool operator==(const KubeObject&) const = default;
};

// How kubectl is told which object: "KIND.VERSION.GROUP/NAME" for an
// apiVersion "GROUP/VERSION" ("Deployment.v1.apps/web"), "KIND/NAME" for the
// core group ("ConfigMap/settings", apiVersion "v1").
std::string kubeRef(const KubeObject& object);

}  // namespace quorvane
