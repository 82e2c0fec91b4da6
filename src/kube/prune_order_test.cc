/*
 * Checks reversePruneOrder on hand-made candidates: a mixed list whose waves and stages disagree
 * with its orders, and a uniform list that must come back unchanged. Both tests compare kubeRef
 * strings, so a mismatch prints readable names.
 */
#include "kube/prune_order.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

// The order is carried along but does not steer the sort, which reads wave and kind.
WavedCandidate candidate(std::string apiVersion, std::string kind, std::string name, int wave,
                         long long order) {
  return WavedCandidate{PruneCandidate{KubeObject{std::move(apiVersion), std::move(kind), "", std::move(name)},
                                       "local", order},
                        wave};
}

std::vector<std::string> refs(const std::vector<PruneCandidate>& candidates) {
  std::vector<std::string> made;
  for (const PruneCandidate& c : candidates) made.push_back(kubeRef(c.object));
  return made;
}

TEST(ReversePruneOrder, HighestWaveFirstThenStagesInReverse) {
  // Given highest order first, as the inventory lists them: the order of
  // application across runs and sources says little once waves and stages
  // decide, so a definition applied last is still deleted last.
  const std::vector<WavedCandidate> given = {
      candidate("apiextensions.k8s.io/v1", "CustomResourceDefinition", "widgets.example.com", 0, 90),
      candidate("v1", "ConfigMap", "settings", 0, 80),
      candidate("example.com/v1", "Widget", "blue", 0, 70),
      candidate("apps/v1", "Deployment", "db", -1, 60),
      candidate("admissionregistration.k8s.io/v1", "ValidatingWebhookConfiguration", "check", 0, 50),
      candidate("apps/v1", "Deployment", "web", 2, 40),
      candidate("v1", "ServiceAccount", "web", 2, 30),
      candidate("v1", "Namespace", "team", 0, 20),
      candidate("apps/v1", "Deployment", "api", 0, 10),
  };
  // Wave 2 leads although its orders, 40 and 30, are low, and the wave -1 Deployment ends the list
  // despite order 60. Within wave 0, Deployment api of order 10 still precedes ConfigMap settings
  // of order 80, because its stage is later.
  EXPECT_EQ(refs(reversePruneOrder(given)),
            (std::vector<std::string>{
                "Deployment.v1.apps/web", "ServiceAccount/web",
                "ValidatingWebhookConfiguration.v1.admissionregistration.k8s.io/check",
                "Widget.v1.example.com/blue", "Deployment.v1.apps/api", "ConfigMap/settings",
                "CustomResourceDefinition.v1.apiextensions.k8s.io/widgets.example.com", "Namespace/team",
                "Deployment.v1.apps/db"}));
}

TEST(ReversePruneOrder, OneWaveAndStageKeepsTheOrderGiven) {
  std::vector<WavedCandidate> given;
  // Orders run from 100 down to 51. Fifty equal elements make it unlikely that an unstable sort
  // would keep them in place by chance.
  for (int i = 0; i < 50; ++i) given.push_back(candidate("v1", "ConfigMap", "c" + std::to_string(i), 0, 100 - i));
  std::vector<PruneCandidate> expected;
  for (const WavedCandidate& waved : given) expected.push_back(waved.candidate);
  const std::vector<PruneCandidate> ordered = reversePruneOrder(given);
  EXPECT_EQ(refs(ordered), refs(expected));
  EXPECT_TRUE(reversePruneOrder({}).empty());
}

}  // namespace
}  // namespace quorvane
