// The two keys of an ordered run (applyOrder "kinds"): the stage of an
// object's kind, which decides what is applied before what within a wave,
// and the wave number, which an object's annotations or its source's
// configuration give. Pure rules; the plan that uses them is apply_order.h.
#pragma once

#include <optional>
#include <string_view>

namespace quorvane {

// The stages of a wave, in the order they are applied.
enum class Stage { definitions, config, other, webhooks };

// "definitions", "config", "other", "webhooks": the name the log uses.
std::string_view stageName(Stage stage);

// The stage of a kind, by its name alone (the API group does not matter):
//   definitions: CustomResourceDefinition, Namespace, ClusterRole,
//     ClusterRoleBinding and every kind whose name ends in "Class"
//     (StorageClass, IngressClass, PriorityClass, ...);
//   config: ResourceQuota, LimitRange, NetworkPolicy, ServiceAccount, Role,
//     RoleBinding, ConfigMap, Secret, PersistentVolumeClaim,
//     PodDisruptionBudget;
//   webhooks: MutatingWebhookConfiguration, ValidatingWebhookConfiguration,
//     APIService (last, so that a webhook never blocks the start of its own
//     backend);
//   other: every other kind.
// Names are matched exactly, case included, as the API server matches kinds.
Stage stageOfKind(std::string_view kind);

// The annotations that give an object's wave, the first one present
// deciding: the tool's own, then Argo CD's, so that manifests written for
// Argo CD keep their order.
inline constexpr std::string_view kWaveAnnotation = "quorvane.io/wave";
inline constexpr std::string_view kSyncWaveAnnotation = "argocd.argoproj.io/sync-wave";

// What a wave must be, for error messages: waves are 32-bit, as Argo CD's.
inline constexpr std::string_view kWaveRule = "must be an integer from -2147483648 to 2147483647";

// A wave as written: an optional "+" or "-" and one or more decimal digits
// (leading zeros allowed), nothing else, within the 32-bit range. Spaces
// around it are not taken away: YAML already trims a plain scalar, and a
// quoted " 1" is as likely a mistake as "1.5". Nothing when the text is not
// such a wave.
std::optional<int> parseWave(std::string_view text);

}  // namespace quorvane
