// The rules of CustomResourceDefinitions in an ordered run: which objects a
// definition of the run defines, how the definitions a stage applied are read
// back until established, and the texts that report it. Pure rules; the reads
// themselves (kubectl get ... -o json, every second) belong to the run, and
// the answer is read by kube/status.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"
#include "kube/status.h"

namespace quorvane {

// A kind that a CustomResourceDefinition defines: its spec.group and
// spec.names.kind.
struct DefinedKind {
  std::string group;
  std::string kind;
  bool operator==(const DefinedKind&) const = default;
};

// Whether `object` is a CustomResourceDefinition: kind
// CustomResourceDefinition of the API group apiextensions.k8s.io (any
// version).
bool isDefinition(const KubeObject& object);

// Whether `object` is of a kind among `definitions`: the same API group (that
// of its apiVersion, see kubeApiGroup) and the same kind. A core-group object
// ("v1") is never defined by a CustomResourceDefinition.
bool definedBy(const std::vector<DefinedKind>& definitions, const KubeObject& object);

// "Would create REF: its definition is created by this run": the plan's line
// for a custom resource that cannot be compared with the cluster yet.
std::string wouldCreateLine(const KubeObject& object);

// How a definition is read back: "CustomResourceDefinition.v1.apiextensions.k8s.io/NAME",
// version v1 whatever version the manifest was written in.
std::string definitionRef(std::string_view name);

// kubectl throttles one call's requests past a burst of 10, so a read names
// at most this many definitions.
inline constexpr std::size_t kDefinitionsPerRead = 10;

// `names` in their order, cut into reads of at most kDefinitionsPerRead
// names each (the last one holding the rest); none for no names.
std::vector<std::vector<std::string>> definitionReads(const std::vector<std::string>& names);

// Why a definition with status.conditions `conditions` is not established
// yet; nothing when both NamesAccepted and Established are True. The
// condition named is NamesAccepted when it is not True (a name conflict
// keeps Established False, and NamesAccepted says why), else Established:
//   "TYPE REASON: MESSAGE" ("NamesAccepted NameConflict: \"widgets\" is
//   already in use"), the reason or ": MESSAGE" left out when empty, and
//   "TYPE STATUS" when both are ("Established Unknown");
//   "TYPE not reported" when the condition is absent.
std::optional<std::string> notEstablished(const std::vector<KubeCondition>& conditions);

// "Established: CustomResourceDefinition.v1.apiextensions.k8s.io/NAME".
std::string establishedLine(std::string_view name);

// The error of a definition still not established when crdTimeout ran out:
// "CustomResourceDefinition.v1.apiextensions.k8s.io/NAME not established
// after TIMEOUT: WHY", TIMEOUT as configured ("2m"), WHY from notEstablished
// (or "not found" when kubectl did not list it).
std::string notEstablishedMessage(std::string_view name, std::string_view timeout,
                                  std::string_view why);

}  // namespace quorvane
