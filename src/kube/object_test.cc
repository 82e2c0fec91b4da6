/*
 * Checks the references, groups and answer keys built from an object's apiVersion, kind and name,
 * for core and named groups alike.
 */
#include "kube/object.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(KubeRef, GroupedAndCoreKinds) {
  EXPECT_EQ(kubeRef({"apps/v1", "Deployment", "", "web"}), "Deployment.v1.apps/web");
  // The namespace "shop" must not show in the reference.
  EXPECT_EQ(kubeRef({"v1", "ConfigMap", "shop", "settings"}), "ConfigMap/settings");
  EXPECT_EQ(kubeRef({"networking.k8s.io/v1", "Ingress", "", "front"}),
            "Ingress.v1.networking.k8s.io/front");
}

TEST(KubeApiGroup, GroupedAndCoreVersions) {
  const struct {
    std::string_view apiVersion;
    std::string_view group;
  } cases[] = {
      {"apps/v1", "apps"},
      {"networking.k8s.io/v1", "networking.k8s.io"},
      {"batch/v1beta1", "batch"},
      {"v1", ""},  // the core group
      {"", ""},
  };
  // The loop shares one check, so the streamed apiVersion tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(kubeApiGroup(c.apiVersion), c.group) << c.apiVersion;
}

TEST(KubeAnswerKey, AnotherVersionOfTheGroupIsTheSameObject) {
  EXPECT_EQ(kubeAnswerKey("autoscaling/v1", "HorizontalPodAutoscaler", "web"),
            kubeAnswerKey("autoscaling/v2", "HorizontalPodAutoscaler", "web"));
  // Kind and name are equal here; only the groups, "apps" and empty, keep the keys apart.
  EXPECT_NE(kubeAnswerKey("apps/v1", "Deployment", "web"), kubeAnswerKey("v1", "Deployment", "web"));
  EXPECT_NE(kubeAnswerKey("v1", "Service", "web"), kubeAnswerKey("v1", "ConfigMap", "web"));
}

}  // namespace
}  // namespace quorvane
