#include "plan_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/readfile.h"

namespace quorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kHash1 = "d7608412bed31636ff9960c8d03db45ee557cc95";
const std::string kHash2 = "237e3cc5fae57a6c50b92d6be4eb07f4e3695410";

PlanDocument example() {
  PlanDocument plan;
  plan.namespaceName = "shop-staging";
  plan.createNamespace = true;
  plan.manifests = {
      {"local", "", "./k8s/settings.yaml", false, ""},
      {"https://ci:token@git.example.com/shop/api.git", kHash2, "deployment.yaml", true,
       "--- a\n+++ b\n-  image: \"api:1\"\t\\old\n+  image: api:2\x01\xff end"},
      {"local", "", "./k8s/empty.yaml", false, "", std::nullopt, "", "renders to no object"},
  };
  plan.repositories = {
      {"https://ci:token@git.example.com/shop/api.git", kHash1, kHash2},
      {"git@git.example.com:shop/web.git", kHash2, kHash2},
      {"https://git.example.com/shop/new.git", std::nullopt, kHash1},
  };
  plan.prune = {{"Deployment.v1.apps/old", "https://ci:token@git.example.com/shop/api.git"},
                {"ConfigMap/legacy", "local"}};
  return plan;
}

std::vector<std::string_view> keysOf(simdjson::dom::object object) {
  std::vector<std::string_view> keys;
  for (auto field : object) keys.push_back(field.key);
  return keys;
}

TEST(PlanDocument, EveryFieldInOrderParsedBack) {
  const std::string text = encodePlanDocument(example());
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  ASSERT_EQ(parser.parse(text).get(document), simdjson::SUCCESS) << text;
  simdjson::dom::object top = document.get_object().value();
  EXPECT_THAT(keysOf(top),
              ElementsAre("namespace", "createNamespace", "manifests", "repositories", "prune", "summary"));
  EXPECT_EQ(top["namespace"].get_string().value(), "shop-staging");
  EXPECT_TRUE(top["createNamespace"].get_bool().value());

  simdjson::dom::array manifests = top["manifests"].get_array().value();
  ASSERT_EQ(manifests.size(), 3u);
  EXPECT_THAT(keysOf(manifests.at(0).get_object().value()),
              ElementsAre("source", "commit", "file", "changed", "diff"));
  EXPECT_EQ(manifests.at(0)["source"].get_string().value(), "local");
  EXPECT_EQ(manifests.at(0)["commit"].get_string().value(), "");
  EXPECT_EQ(manifests.at(0)["file"].get_string().value(), "./k8s/settings.yaml");
  EXPECT_FALSE(manifests.at(0)["changed"].get_bool().value());
  EXPECT_EQ(manifests.at(1)["source"].get_string().value(), "https://ci:xxxxx@git.example.com/shop/api.git");
  EXPECT_EQ(manifests.at(1)["commit"].get_string().value(), kHash2);
  EXPECT_TRUE(manifests.at(1)["changed"].get_bool().value());
  // Quotes, backslashes, tabs, line feeds and control characters survive;
  // a byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(manifests.at(1)["diff"].get_string().value(),
            "--- a\n+++ b\n-  image: \"api:1\"\t\\old\n+  image: api:2\x01\xEF\xBF\xBD end");
  // Only a manifest the run would fail on says so.
  EXPECT_THAT(keysOf(manifests.at(2).get_object().value()),
              ElementsAre("source", "commit", "file", "changed", "diff", "wouldFail"));
  EXPECT_EQ(manifests.at(2)["wouldFail"].get_string().value(), "renders to no object");

  simdjson::dom::array repositories = top["repositories"].get_array().value();
  ASSERT_EQ(repositories.size(), 3u);
  EXPECT_THAT(keysOf(repositories.at(0).get_object().value()), ElementsAre("uri", "from", "to", "moves"));
  EXPECT_EQ(repositories.at(0)["uri"].get_string().value(), "https://ci:xxxxx@git.example.com/shop/api.git");
  EXPECT_EQ(repositories.at(0)["from"].get_string().value(), kHash1);
  EXPECT_EQ(repositories.at(0)["to"].get_string().value(), kHash2);
  EXPECT_TRUE(repositories.at(0)["moves"].get_bool().value());
  EXPECT_FALSE(repositories.at(1)["moves"].get_bool().value());
  EXPECT_TRUE(repositories.at(2)["from"].is_null());
  EXPECT_TRUE(repositories.at(2)["moves"].get_bool().value());

  simdjson::dom::array prune = top["prune"].get_array().value();
  ASSERT_EQ(prune.size(), 2u);
  EXPECT_THAT(keysOf(prune.at(0).get_object().value()), ElementsAre("ref", "source"));
  EXPECT_EQ(prune.at(0)["ref"].get_string().value(), "Deployment.v1.apps/old");
  EXPECT_EQ(prune.at(0)["source"].get_string().value(), "https://ci:xxxxx@git.example.com/shop/api.git");

  simdjson::dom::object summary = top["summary"].get_object().value();
  EXPECT_THAT(keysOf(summary),
              ElementsAre("manifests", "changedManifests", "repositories", "movingRepositories", "prune"));
  EXPECT_EQ(summary["manifests"].get_int64().value(), 3);
  EXPECT_EQ(summary["changedManifests"].get_int64().value(), 1);
  EXPECT_EQ(summary["repositories"].get_int64().value(), 3);
  EXPECT_EQ(summary["movingRepositories"].get_int64().value(), 2);
  EXPECT_EQ(summary["prune"].get_int64().value(), 2);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("token")));
}

// An ordered run's entries say where each part goes; others keep their
// fields as they were.
TEST(PlanDocument, AnOrderedManifestHasItsWaveAndStage) {
  PlanDocument plan;
  plan.namespaceName = "dev";
  plan.manifests = {{"local", "", "./k8s/crd.yaml", true, "", -1, "definitions"},
                    {"local", "", "./k8s/web.yaml", true, ""}};
  const std::string text = encodePlanDocument(plan);
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  ASSERT_EQ(parser.parse(text).get(document), simdjson::SUCCESS) << text;
  simdjson::dom::array manifests = document["manifests"].get_array().value();
  EXPECT_THAT(keysOf(manifests.at(0).get_object().value()),
              ElementsAre("source", "commit", "file", "wave", "stage", "changed", "diff"));
  EXPECT_EQ(manifests.at(0)["wave"].get_int64().value(), -1);
  EXPECT_EQ(manifests.at(0)["stage"].get_string().value(), "definitions");
  EXPECT_THAT(keysOf(manifests.at(1).get_object().value()),
              ElementsAre("source", "commit", "file", "changed", "diff"));
}

TEST(PlanDocument, AnEmptyPlanIsValidAndReadable) {
  PlanDocument plan;
  plan.namespaceName = "dev";
  EXPECT_EQ(encodePlanDocument(plan),
            "{\n"
            "  \"namespace\": \"dev\",\n"
            "  \"createNamespace\": false,\n"
            "  \"manifests\": [],\n"
            "  \"repositories\": [],\n"
            "  \"prune\": [],\n"
            "  \"summary\": {\"manifests\": 0, \"changedManifests\": 0, \"repositories\": 0, "
            "\"movingRepositories\": 0, \"prune\": 0}\n"
            "}\n");
}

class PlanFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvane-plan-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    ::umask(savedUmask);
    std::filesystem::remove_all(dir);
  }
  std::vector<std::string> names() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      found.push_back(entry.path().filename());
    return found;
  }
  std::string dir;
  mode_t savedUmask = ::umask(022);
};

TEST_F(PlanFileTest, ReplacesTheFileWholeKeepingItsMode) {
  const std::string path = dir + "/plan.json";
  ::umask(077);  // a new file is 0644 whatever the umask
  ASSERT_TRUE(writePlanDocument(path, example()));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(path).value(), encodePlanDocument(example()));

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  PlanDocument other;
  other.namespaceName = "dev";
  ASSERT_TRUE(writePlanDocument(path, other));
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(path).value(), encodePlanDocument(other));
  EXPECT_THAT(names(), ElementsAre("plan.json"));

  // Only the permissions pass to the new file.
  ASSERT_EQ(::chmod(path.c_str(), 06755), 0);
  ASSERT_TRUE(writePlanDocument(path, example()));
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::chmod(path.c_str(), 01640), 0);
  ASSERT_TRUE(writePlanDocument(path, example()));
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(PlanFileTest, AFailedWriteIsAnErrorAndLeavesNothing) {
  auto missing = writePlanDocument(dir + "/missing/plan.json", example());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir + "/missing/plan.json: no such file or directory");
  // A directory in the way of the rename: no temporary file is left.
  std::filesystem::create_directory(dir + "/plan.json");
  auto blocked = writePlanDocument(dir + "/plan.json", example());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "rename " + dir + "/plan.json: is a directory");
  EXPECT_THAT(names(), ElementsAre("plan.json"));
}

}  // namespace
}  // namespace quorvane
