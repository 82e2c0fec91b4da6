#include "kube/prune_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "world/kubectl_captures.h"

namespace quorvane {
namespace {

using ::testing::ElementsAre;
using testing::readCapture;
using ::testing::StartsWith;

// The objects a captured delete named, read back from its REF arguments.
std::vector<KubeObject> deletedRefs(const std::string& command) {
  std::vector<KubeObject> objects;
  std::istringstream words(command);
  std::string word;
  bool refs = false;
  while (words >> word) {
    if (word == "delete") {
      refs = true;
    } else if (refs && !word.starts_with("--")) {
      std::size_t slash = word.find('/');
      std::string type = word.substr(0, slash);
      KubeObject object{"v1", type, "", word.substr(slash + 1)};
      std::size_t dot = type.find('.');
      if (dot != std::string::npos) {
        object.kind = type.substr(0, dot);
        std::string version = type.substr(dot + 1, type.find('.', dot + 1) - dot - 1);
        object.apiVersion = type.substr(dot + 2 + version.size()) + "/" + version;
      }
      objects.push_back(object);
    }
  }
  return objects;
}

std::string bits(const std::vector<bool>& flags) {
  std::string text;
  for (bool flag : flags) text += flag ? '1' : '0';
  return text;
}

TEST(PlanPruneCalls, CallsOfTenInRoundsOfOneClass) {
  // applyOrder "files": one class, one round.
  std::vector<PruneRound> rounds = planPruneCalls(std::vector<PruneClass>(25));
  ASSERT_EQ(rounds.size(), 1u);
  ASSERT_EQ(rounds[0].calls.size(), 3u);
  EXPECT_EQ(rounds[0].calls[0].objects, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(rounds[0].calls[1].objects.front(), 10u);
  EXPECT_EQ(rounds[0].calls[2].objects, (std::vector<std::size_t>{20, 21, 22, 23, 24}));

  // applyOrder "kinds": a round per run of one wave and stage, never a call
  // across two, a class that comes back after another is a round again.
  std::vector<PruneClass> classes;
  for (int i = 0; i < 12; ++i) classes.push_back({1, Stage::other});
  classes.push_back({1, Stage::config});
  for (int i = 0; i < 3; ++i) classes.push_back({0, Stage::other});
  classes.push_back({1, Stage::config});
  rounds = planPruneCalls(classes);
  ASSERT_EQ(rounds.size(), 4u);
  ASSERT_EQ(rounds[0].calls.size(), 2u);
  EXPECT_EQ(rounds[0].calls[1].objects, (std::vector<std::size_t>{10, 11}));
  ASSERT_EQ(rounds[1].calls.size(), 1u);
  EXPECT_EQ(rounds[1].calls[0].objects, (std::vector<std::size_t>{12}));
  EXPECT_EQ(rounds[2].calls[0].objects, (std::vector<std::size_t>{13, 14, 15}));
  EXPECT_EQ(rounds[3].calls[0].objects, (std::vector<std::size_t>{16}));

  // Exactly ten, and none.
  rounds = planPruneCalls(std::vector<PruneClass>(10));
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0].calls.size(), 1u);
  EXPECT_TRUE(planPruneCalls({}).empty());
}

TEST(PruneCallArguments, OneDeleteOfEveryObject) {
  EXPECT_THAT(pruneCallArguments("dev", {{"apps/v1", "Deployment", "", "web"}, {"v1", "ConfigMap", "", "x"}}),
              ElementsAre("-n", "dev", "delete", "Deployment.v1.apps/web", "ConfigMap/x",
                          "--ignore-not-found=true", "--wait=false"));
}

// The captured deletes of both versions: what kubectl confirmed, what leaves
// the inventory, and which object each error names.
TEST(ReadDeleteOutput, CapturedDeletesOfBothVersions) {
  const struct {
    const char* capture;
    const char* deleted;
    const char* forget;
    std::vector<std::size_t> errors;  // per object
    std::size_t untied;
  } cases[] = {
      // ConfigMap/missing was never there; the warning is about ClusterRole.
      {"delete-deleted", "11011", "11111", {0, 0, 0, 0, 0}, 1},
      {"delete-forbidden", "101", "101", {0, 1, 0}, 0},
      // The internal error names no object.
      {"delete-two-failures", "001", "001", {1, 0, 0}, 1},
      {"delete-unknown-type", "00", "00", {0, 0}, 1},
  };
  for (const auto& c : cases) {
    for (const std::string& version : testing::kCapturedVersions) {
      SCOPED_TRACE(version + " " + c.capture);
      testing::KubectlCapture capture = readCapture(version, c.capture);
      std::vector<KubeObject> objects = deletedRefs(capture.command);
      ASSERT_EQ(objects.size(), c.errors.size());
      EXPECT_EQ(pruneCallArguments("default", objects).size(), objects.size() + 5);
      DeleteOutcome outcome = readDeleteOutput(objects, capture.output, capture.errors, capture.exit == "0");
      EXPECT_EQ(bits(outcome.deleted), c.deleted);
      EXPECT_EQ(bits(outcome.forget), c.forget);
      std::vector<std::size_t> errors;
      for (const auto& messages : outcome.errors) errors.push_back(messages.size());
      EXPECT_EQ(errors, c.errors);
      EXPECT_EQ(outcome.untied.size(), c.untied) << ::testing::PrintToString(outcome.untied);
    }
  }
  testing::KubectlCapture capture = readCapture("v1.35", "delete-forbidden");
  DeleteOutcome outcome =
      readDeleteOutput(deletedRefs(capture.command), capture.output, capture.errors, false);
  EXPECT_THAT(outcome.errors[1],
              ElementsAre(StartsWith("Error from server (Forbidden): configmaps \"settings\"")));
}

TEST(ReadDeleteOutput, AnErrorGoesToTheOneObjectItCanName) {
  const std::vector<KubeObject> objects = {{"v1", "ConfigMap", "", "web"},
                                           {"v1", "Service", "", "web"},
                                           {"apps/v1", "Deployment", "", "web"},
                                           {"v1", "ConfigMap", "", "web"}};
  DeleteOutcome outcome = readDeleteOutput(
      objects, "configmap \"web\" deleted\nservice \"web\" deleted from dev namespace\nsomething else\n",
      "Error from server (Forbidden): configmaps \"web\" is forbidden: no\n"
      "Error from server (Forbidden): deployments.apps \"web\" is forbidden: no\n"
      "Error from server (NotFound): services \"web\" not found\n",
      false);
  // The second ConfigMap "web" is the one not deleted; the Service was.
  EXPECT_EQ(bits(outcome.deleted), "1100");
  EXPECT_EQ(outcome.errors[3].size(), 1u);
  EXPECT_EQ(outcome.errors[2].size(), 1u);
  EXPECT_THAT(outcome.untied, ElementsAre("something else", StartsWith("Error from server (NotFound)")));
  // Objects of that group and name not deleted, neither of the resource's
  // kind: it names none of them.
  outcome = readDeleteOutput({{"v1", "Secret", "", "x"}, {"v1", "ServiceAccount", "", "x"}}, "",
                             "Error from server (Forbidden): pods \"x\" is forbidden: no\n", false);
  EXPECT_EQ(outcome.untied.size(), 1u);
}

}  // namespace
}  // namespace quorvane
