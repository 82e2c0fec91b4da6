/*
 * Checks the two ordering rules by tables: kinds against their stage, and wave texts against the
 * number or the refusal they must give. Each table is run by one loop that prints the row's input
 * when it fails. A last check gives parseWave a view into a longer string, to show that it stops
 * where the view ends.
 */
#include "kube/apply_stage.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

TEST(StageOfKind, EachListedKindAndTheRest) {
  // Both ways into a stage are covered: "ConfigMap" is found in a list, "GatewayClass" by its
  // ending. "ConfigMapList" contains a listed name but equals none, and "storageclass" misses the
  // ending by its small c.
  const struct {
    const char* kind;
    Stage stage;
  } cases[] = {
      {"CustomResourceDefinition", Stage::definitions},
      {"Namespace", Stage::definitions},
      {"ClusterRole", Stage::definitions},
      {"ClusterRoleBinding", Stage::definitions},
      {"StorageClass", Stage::definitions},
      {"IngressClass", Stage::definitions},
      {"PriorityClass", Stage::definitions},
      {"RuntimeClass", Stage::definitions},
      {"GatewayClass", Stage::definitions},
      {"ResourceQuota", Stage::config},
      {"LimitRange", Stage::config},
      {"NetworkPolicy", Stage::config},
      {"ServiceAccount", Stage::config},
      {"Role", Stage::config},
      {"RoleBinding", Stage::config},
      {"ConfigMap", Stage::config},
      {"Secret", Stage::config},
      {"PersistentVolumeClaim", Stage::config},
      {"PodDisruptionBudget", Stage::config},
      {"MutatingWebhookConfiguration", Stage::webhooks},
      {"ValidatingWebhookConfiguration", Stage::webhooks},
      {"APIService", Stage::webhooks},
      {"Deployment", Stage::other},
      {"Service", Stage::other},
      {"Ingress", Stage::other},
      {"PersistentVolume", Stage::other},
      {"Widget", Stage::other},
      // Exact names only: neither a different case nor a longer name that
      // merely contains a listed one, and "Class" only at the end.
      {"configmap", Stage::other},
      {"ConfigMapList", Stage::other},
      {"Classroom", Stage::other},
      {"storageclass", Stage::other},
      {"", Stage::other},
  };
  for (const auto& c : cases) EXPECT_EQ(stageOfKind(c.kind), c.stage) << c.kind;
}

TEST(ParseWave, SignedDecimalWithin32Bits) {
  // The lowest wave is written -2147483647 - 1 because the literal 2147483648 does not fit a
  // 32-bit int before the minus is applied. The values one step beyond either end must be refused,
  // not clamped or wrapped.
  const struct {
    const char* text;
    std::optional<int> wave;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {"-5", -5},
      {"+5", 5},
      {"007", 7},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"++1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"one", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"\"1\"", std::nullopt},
  };
  // The added quotes make an empty text, a space or a newline visible in a failure.
  for (const auto& c : cases) EXPECT_EQ(parseWave(c.text), c.wave) << '"' << c.text << '"';
}

TEST(ParseWave, ReadsOnlyTheTextItIsGiven) {
  // A wave inside a longer buffer ("12" of "123"): the end of the view is the
  // end of the number.
  const std::string buffer = "123";
  // Reading on past the view would give 123 instead of 12.
  EXPECT_EQ(parseWave(std::string_view(buffer).substr(0, 2)), 12);
}

}  // namespace
}  // namespace quorvane
