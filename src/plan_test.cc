#include "plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/readfile.h"

namespace quorvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvane-plan-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = directory + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string directory;
};

// Without the namespace nothing can be compared (and no kubectl runs): each
// manifest is rendered, counted and counted as a change; the step returns the
// rendered file, named after the commit.
TEST_F(PlanTest, MissingNamespaceRendersEveryManifestAndCountsItAsAChange) {
  PlanRecord record;
  Plan plan(KubeTarget{"dev", directory + "/"}, false, record);
  ManifestStep& step = plan;
  EXPECT_TRUE(step.needsStoredCommits());
  tmpl::Variables variables{{"NAMESPACE", "dev"}};
  const std::string local = write("local.yaml", "kind: A\nmetadata: {name: a}\nns: {{.NAMESPACE}} tag: [{{.TAG}}]\n");
  const std::string remote = write("remote.yaml", "kind: B\nmetadata: {name: b}\ntag: {{.TAG}}\n");

  ::testing::internal::CaptureStderr();
  auto first = step.manifest(ManifestSource{local, "./k8s/local.yaml", "", ""}, variables);
  auto second = step.manifest(
      ManifestSource{remote, "k8s/remote.yaml", "https://h/r.git", "abc123"}, variables);
  step.repository("https://h/r.git", "", "abc123");
  step.repository("https://h/s.git", "def456", "def456");
  step.finish();
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_THAT(first->file, MatchesRegex(directory + "/[0-9]{9}"));
  EXPECT_THAT(second->file, MatchesRegex(directory + "/abc123[0-9]{9}"));
  EXPECT_EQ(readFile(first->file).value_or("?"), "kind: A\nmetadata: {name: a}\nns: dev tag: []\n");
  EXPECT_EQ(readFile(second->file).value_or("?"), "kind: B\nmetadata: {name: b}\ntag: abc123\n");
  EXPECT_THAT(log, HasSubstr(" Plan: https://h/r.git (none) -> abc123\n"));
  EXPECT_THAT(log, HasSubstr(" Plan: https://h/s.git def456 (unchanged)\n"));
  EXPECT_THAT(log,
              EndsWith(" Plan: 2 of 2 manifests would change; 1 of 2 repositories would move\n"));
  EXPECT_TRUE(record.outcome());
}

// A manifest that renders to no object is one the apply would refuse: the
// plan says so under the name its log line has, counts it as a manifest but
// not as a change, goes on, and fails once its summary is logged.
TEST_F(PlanTest, AManifestThatRendersToNoObjectWouldFail) {
  PlanRecord record;
  record.document.emplace();
  Plan plan(KubeTarget{"dev", directory + "/"}, false, record);
  tmpl::Variables variables;
  const std::string empty = write("empty.yaml", "{{if .X}}kind: A\nmetadata: {name: a}{{end}}\n# nothing\n---\n");
  const std::string list = write("list.yaml", "apiVersion: v1\nkind: List\nitems: []\n");
  const std::string object = write("object.yaml", "kind: A\nmetadata: {name: a}\n");

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(plan.manifest(ManifestSource{empty, "./k8s/empty.yaml", "", ""}, variables));
  EXPECT_TRUE(plan.manifest(ManifestSource{list, "k8s/list.yaml", "https://h/r.git", "abc123"}, variables));
  EXPECT_TRUE(plan.manifest(ManifestSource{object, "./k8s/object.yaml", "", ""}, variables));
  plan.finish();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(log, HasSubstr(" Would fail: ./k8s/empty.yaml renders to no object\n"));
  EXPECT_THAT(log, HasSubstr(" Would fail: https://h/r.git abc123 list.yaml renders to no object\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("object.yaml renders")));
  EXPECT_THAT(log, EndsWith(" Plan: 1 of 3 manifests would change; 0 of 0 repositories would move\n"));
  ASSERT_EQ(record.document->manifests.size(), 3u);
  EXPECT_EQ(record.document->manifests[0].failure, "renders to no object");
  EXPECT_FALSE(record.document->manifests[0].changed);
  EXPECT_EQ(record.document->manifests[2].failure, std::nullopt);
  Result<void> outcome = record.outcome();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "The run would fail: 2 manifests render to no object");
}

// A template error ends a dry run as it ends a real one, and the manifest is
// not counted.
TEST_F(PlanTest, ATemplateErrorIsTheStepsErrorAndIsNotCounted) {
  PlanRecord record;
  Plan plan(KubeTarget{"dev", directory + "/"}, false, record);
  tmpl::Variables variables;
  const std::string broken = write("broken.yaml", "a: {{.X\n");
  auto failed = plan.manifest(ManifestSource{broken, "./k8s/broken.yaml", "", ""}, variables);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::StartsWith("Failed to create template: "));

  ::testing::internal::CaptureStderr();
  plan.finish();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              EndsWith(" Plan: 0 of 0 manifests would change; 0 of 0 repositories would move\n"));
}

}  // namespace
}  // namespace quorvane
