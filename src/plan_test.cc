#include "plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "manifest_pass.h"
#include "support/readfile.h"

namespace quorvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern is a writable array and not a literal.
    char pattern[] = "/tmp/quorvane-plan-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = directory + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is handed to a render.
    std::ofstream(path) << text;
    return path;
  }

  std::string directory;
};

// Without the namespace nothing can be compared (and no kubectl runs): each
// manifest, rendered as for a real run (into a file named after the
// commit), is counted and counted as a change.
TEST_F(PlanTest, MissingNamespaceRendersEveryManifestAndCountsItAsAChange) {
  PlanRecord record;
  Plan plan(KubeTarget{"dev", directory + "/"}, false, record);
  ManifestStep& step = plan;
  EXPECT_TRUE(step.needsStoredCommits());
  tmpl::Variables variables{{"NAMESPACE", "dev"}};
  const std::string local = write("local.yaml", "kind: A\nmetadata: {name: a}\nns: {{.NAMESPACE}} tag: [{{.TAG}}]\n");
  const std::string remote = write("remote.yaml", "kind: B\nmetadata: {name: b}\ntag: {{.TAG}}\n");

  ManifestPass pass(step, variables, directory + "/", [] { return Result<void>(); });
  ::testing::internal::CaptureStderr();
  auto first = pass.render(ManifestSource{local, "./k8s/local.yaml", "", ""}, "./k8s/local.yaml");
  auto second = pass.render(ManifestSource{remote, "k8s/remote.yaml", "https://h/r.git", "abc123"},
                            "https://h/r.git abc123 remote.yaml");
  for (const auto* rendered : {&first, &second}) {
    if (*rendered) {
      EXPECT_TRUE(pass.apply({&**rendered, 1}));
    }
  }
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
  ManifestPass pass(plan, variables, directory + "/", [] { return Result<void>(); });
  const std::string empty = write("empty.yaml", "{{if .X}}kind: A\nmetadata: {name: a}{{end}}\n# nothing\n---\n");
  const std::string list = write("list.yaml", "apiVersion: v1\nkind: List\nitems: []\n");
  const std::string object = write("object.yaml", "kind: A\nmetadata: {name: a}\n");

  ::testing::internal::CaptureStderr();
  for (const auto& [source, line] :
       {std::pair{ManifestSource{empty, "./k8s/empty.yaml", "", ""}, "./k8s/empty.yaml"},
        std::pair{ManifestSource{list, "k8s/list.yaml", "https://h/r.git", "abc123"},
                  "https://h/r.git abc123 list.yaml"},
        std::pair{ManifestSource{object, "./k8s/object.yaml", "", ""}, "./k8s/object.yaml"}}) {
    auto rendered = pass.render(source, line);
    ASSERT_TRUE(rendered) << rendered.error().message;
    EXPECT_TRUE(pass.apply({&*rendered, 1}));
  }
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

// A custom resource whose definition the run would create cannot be
// compared with the cluster: it is named as a creation, in an ordered run's
// parts only, and its manifest counts as a change.
TEST_F(PlanTest, ACustomResourceOfADefinitionCreatedByTheRunIsACreation) {
  PlanRecord record;
  record.document.emplace();
  record.definitionsCreated({DefinedKind{"example.com", "Widget"}});
  Plan plan(KubeTarget{"dev", directory + "/"}, false, record);
  const std::string file = write("part.yaml",
                                 "apiVersion: example.com/v1\nkind: Widget\nmetadata:\n  name: blue\n---\n"
                                 "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n");
  const ManifestSource source{"k8s/app.yaml", "./k8s/app.yaml", "", ""};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(plan.manifest(RenderedManifest{source, file, "./k8s/app.yaml (wave 0, other)",
                                             ApplyPlace{0, Stage::other}}));
  ASSERT_TRUE(plan.manifest(RenderedManifest{source, file, "./k8s/app.yaml", {}}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(" Would create Widget.v1.example.com/blue: its definition is created by this run\n"));
  EXPECT_EQ(log.find("Would create"), log.rfind("Would create"));
  ASSERT_EQ(record.document->manifests.size(), 2u);
  EXPECT_EQ(record.document->manifests[0].wave, 0);
  EXPECT_EQ(record.document->manifests[0].stage, "other");
  EXPECT_TRUE(record.document->manifests[0].changed);
  EXPECT_EQ(record.document->manifests[1].wave, std::nullopt);
}

// A template error ends a dry run as it ends a real one, and the manifest is
// not counted.
TEST_F(PlanTest, ATemplateErrorIsTheStepsErrorAndIsNotCounted) {
  PlanRecord record;
  Plan plan(KubeTarget{"dev", directory + "/"}, false, record);
  tmpl::Variables variables;
  ManifestPass pass(plan, variables, directory + "/", [] { return Result<void>(); });
  const std::string broken = write("broken.yaml", "a: {{.X\n");
  ::testing::internal::CaptureStderr();
  auto failed = pass.render(ManifestSource{broken, "./k8s/broken.yaml", "", ""}, "./k8s/broken.yaml");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::StartsWith("Failed to create template: "));

  ::testing::internal::CaptureStderr();
  plan.finish();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              EndsWith(" Plan: 0 of 0 manifests would change; 0 of 0 repositories would move\n"));
}

}  // namespace
}  // namespace quorvane
