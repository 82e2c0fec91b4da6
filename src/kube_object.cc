/*
 * Builds the name that tells kubectl which object is meant, splitting apiVersion at its first
 * slash into group and version.
 */
#include "kube_object.h"

namespace quorvane {

std::string kubeRef(const KubeObject& object) {
  std::size_t slash = object.apiVersion.find('/');
  if (slash == std::string::npos) return object.kind + "/" + object.name;
  return object.kind + "." + object.apiVersion.substr(slash + 1) + "." +
         object.apiVersion.substr(0, slash) + "/" + object.name;
}

}  // namespace quorvane
