#include "store/cluster_names.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(ClusterNames, StateOption) {
  struct Case {
    const char* text;
    const char* shared;  // nullptr: refused
  } cases[] = {
      {"kubernetes", ""},
      {"kubernetes:quorvane-system", "quorvane-system"},
      {"kubernetes:", nullptr},
      {"kubernetes:Shop", nullptr},
      {"kubernetes:a/b", nullptr},
      {"kubernetesx", nullptr},
      {"Kubernetes", nullptr},
      {"redis", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto option = parseStateOption(c.text);
    if (c.shared == nullptr) {
      ASSERT_FALSE(option) << c.text;
      EXPECT_EQ(option.error().message, "Invalid -state \"" + std::string(c.text) +
                                            "\": use \"kubernetes\" or \"kubernetes:NAMESPACE\"");
      continue;
    }
    ASSERT_TRUE(option) << c.text;
    EXPECT_EQ(option->sharedNamespace, c.shared);
  }
}

TEST(ClusterNames, APlacePerTargetNamespace) {
  ClusterPlace own = clusterPlace(StateOption{}, "shop");
  EXPECT_EQ(own.namespaceName, "shop");
  EXPECT_FALSE(own.shared);
  EXPECT_EQ(own.stateConfigMap, "quorvane-state");
  EXPECT_EQ(own.inventoryConfigMap, "quorvane-objects");
  EXPECT_EQ(own.lease, "quorvane-lock");
  // In a shared namespace, even its own state gets the suffix.
  for (const char* target : {"shop", "ops"}) {
    ClusterPlace shared = clusterPlace(StateOption{"ops"}, target);
    EXPECT_EQ(shared.target, target);
    EXPECT_EQ(shared.namespaceName, "ops");
    EXPECT_TRUE(shared.shared);
    EXPECT_EQ(shared.stateConfigMap, "quorvane-state-" + std::string(target));
    EXPECT_EQ(shared.inventoryConfigMap, "quorvane-objects-" + std::string(target));
    EXPECT_EQ(shared.lease, "quorvane-lock-" + std::string(target));
  }
}

// The first 16 hex digits of the SHA-256 of the URI as given (sha256sum).
TEST(ClusterNames, RecordKeys) {
  EXPECT_EQ(recordKey(""), "r-e3b0c44298fc1c14");
  EXPECT_EQ(recordKey("https://h/app.git"), "r-72171fc200a3a519");
  EXPECT_EQ(recordKey("https://deploy:xxxxx@git.example.com/shop/api.git"), "r-089f68814fa5ae6d");
}

}  // namespace
}  // namespace quorvane
