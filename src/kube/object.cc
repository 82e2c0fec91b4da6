/*
 * Builds the strings that name a Kubernetes object to kubectl and match it in kubectl's answers,
 * splitting apiVersion at its first slash.
 */
#include "kube/object.h"

namespace quorvane {

std::string kubeType(const KubeObject& object) {
  std::size_t slash = object.apiVersion.find('/');
  if (slash == std::string::npos) return object.kind;
  return object.kind + "." + object.apiVersion.substr(slash + 1) + "." + object.apiVersion.substr(0, slash);
}

std::string kubeRef(const KubeObject& object) { return kubeType(object) + "/" + object.name; }

std::string kubeApiGroup(std::string_view apiVersion) {
  std::size_t slash = apiVersion.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(apiVersion.substr(0, slash));
}

std::string kubeAnswerKey(std::string_view apiVersion, std::string_view kind, std::string_view name) {
  std::string key = kubeApiGroup(apiVersion);
  // The tabs keep group, kind and name from running together; a core-group key starts with a tab,
  // as its group is empty.
  key += '\t';
  key += kind;
  key += '\t';
  key += name;
  return key;
}

}  // namespace quorvane
