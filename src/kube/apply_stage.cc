/*
 * Holds the rules that order an apply run: a kind's name is looked up in fixed lists to give its
 * stage, and the text of a wave is turned into a number. The functions keep no state. They treat
 * unknown input differently: an unlisted kind falls into the stage `other`, while a text that is
 * no wave gives nullopt.
 */
#include "kube/apply_stage.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace quorvane {

std::string_view stageName(Stage stage) {
  switch (stage) {
    case Stage::definitions: return "definitions";
    case Stage::config: return "config";
    case Stage::other: return "other";
    case Stage::webhooks: return "webhooks";
  }
  // Reached only by a value outside the four enumerators; without a default case, compilers can
  // warn when a new stage is not handled.
  return "other";
}

namespace {

constexpr std::array<std::string_view, 4> kDefinitionKinds = {
    "CustomResourceDefinition", "Namespace", "ClusterRole", "ClusterRoleBinding"};
constexpr std::array<std::string_view, 10> kConfigKinds = {
    "ResourceQuota", "LimitRange", "NetworkPolicy",         "ServiceAccount",     "Role",
    "RoleBinding",   "ConfigMap",  "Secret",                "PersistentVolumeClaim",
    "PodDisruptionBudget"};
constexpr std::array<std::string_view, 3> kWebhookKinds = {
    "MutatingWebhookConfiguration", "ValidatingWebhookConfiguration", "APIService"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

Stage stageOfKind(std::string_view kind) {
  if (among(kDefinitionKinds, kind) || kind.ends_with("Class")) return Stage::definitions;
  if (among(kConfigKinds, kind)) return Stage::config;
  if (among(kWebhookKinds, kind)) return Stage::webhooks;
  return Stage::other;
}

std::optional<int> parseWave(std::string_view text) {
  // from_chars takes a "-" but no "+"; a "+" must be followed by a digit so
  // that "+-1" is not read as -1.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  int wave = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, wave);
  // from_chars stops at the first character it cannot use: "1.5" gives 1 with `stop` at the dot,
  // so only the test against `end` refuses it.
  if (error != std::errc() || stop != end) return std::nullopt;
  return wave;
}

}  // namespace quorvane
