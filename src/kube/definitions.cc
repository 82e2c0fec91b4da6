/*
 * Decides which objects are definitions or depend on one, cuts definition names into reads, and
 * words the results. Nothing here calls kubectl or keeps state; each function works on its
 * arguments alone. The reason built from a definition's conditions is the text that the timeout
 * message takes as its last part.
 */
#include "kube/definitions.h"

#include <algorithm>

namespace quorvane {

bool isDefinition(const KubeObject& object) {
  return object.kind == "CustomResourceDefinition" &&
         kubeApiGroup(object.apiVersion) == "apiextensions.k8s.io";
}

bool definedBy(const std::vector<DefinedKind>& definitions, const KubeObject& object) {
  const std::string group = kubeApiGroup(object.apiVersion);
  // A core object has no group, so it is turned away even if an entry of the list had an empty
  // group.
  if (group.empty()) return false;
  return std::any_of(definitions.begin(), definitions.end(), [&](const DefinedKind& defined) {
    return defined.group == group && defined.kind == object.kind;
  });
}

std::string wouldCreateLine(const KubeObject& object) {
  return "Would create " + kubeRef(object) + ": its definition is created by this run";
}

std::string definitionRef(std::string_view name) {
  return "CustomResourceDefinition.v1.apiextensions.k8s.io/" + std::string(name);
}

std::vector<std::vector<std::string>> definitionReads(const std::vector<std::string>& names) {
  std::vector<std::vector<std::string>> reads;
  // 25 names give the ranges 0-10, 10-20 and 20-25; with no names the loop never runs.
  for (std::size_t begin = 0; begin < names.size(); begin += kDefinitionsPerRead) {
    const std::size_t end = std::min(names.size(), begin + kDefinitionsPerRead);
    reads.emplace_back(names.begin() + static_cast<std::ptrdiff_t>(begin),
                       names.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return reads;
}

namespace {

const KubeCondition* findCondition(const std::vector<KubeCondition>& conditions,
                                   std::string_view type) {
  auto found = std::find_if(conditions.begin(), conditions.end(),
                            [&](const KubeCondition& condition) { return condition.type == type; });
  // The pointer refers into the caller's vector and holds only as long as that is unchanged.
  return found == conditions.end() ? nullptr : &*found;
}

// Why the condition `type` does not hold; nothing when it is True.
std::optional<std::string> unmet(const std::vector<KubeCondition>& conditions,
                                 std::string_view type) {
  const KubeCondition* condition = findCondition(conditions, type);
  std::string why(type);
  if (condition == nullptr) return why + " not reported";
  // Any other status counts as unmet, "Unknown" included.
  if (condition->status == "True") return std::nullopt;
  // The status is shown only when there is nothing better to say, as in "Established Unknown".
  if (condition->reason.empty() && condition->message.empty()) return why + " " + condition->status;
  if (!condition->reason.empty()) why += " " + condition->reason;
  // Without a reason the message follows the type directly, as in "Established: waiting".
  if (!condition->message.empty()) why += ": " + condition->message;
  return why;
}

}  // namespace

std::optional<std::string> notEstablished(const std::vector<KubeCondition>& conditions) {
  // The first unmet condition wins, so with no conditions at all the answer is "NamesAccepted not
  // reported".
  if (auto why = unmet(conditions, "NamesAccepted")) return why;
  return unmet(conditions, "Established");
}

std::string establishedLine(std::string_view name) { return "Established: " + definitionRef(name); }

std::string notEstablishedMessage(std::string_view name, std::string_view timeout,
                                  std::string_view why) {
  return definitionRef(name) + " not established after " + std::string(timeout) + ": " +
         std::string(why);
}

}  // namespace quorvane
