#include "rollout_step.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvane {
namespace {

// An inner step that applies each manifest or fails, and records what was
// forwarded to it.
class FakeStep final : public ManifestStep {
 public:
  explicit FakeStep(bool fails = false) : fails_(fails) {}
  Result<void> manifest(const RenderedManifest& manifest) override {
    if (fails_) return fail("exit status 1");
    files.push_back(manifest.file);
    return {};
  }
  bool needsStoredCommits() const override { return true; }
  void repository(const std::string& uri, const std::string& from, const std::string& to) override {
    forwarded += "repository " + uri + " " + from + " " + to + ";";
  }
  void finish() override { forwarded += "finish;"; }

  std::vector<std::string> files;
  std::string forwarded;

 private:
  bool fails_;
};

// A rendered file holding `content`, removed with the object.
class RenderedFile {
 public:
  explicit RenderedFile(const std::string& content)
      : path_(::testing::TempDir() + "rollout_step_" + std::to_string(::getpid()) + "_" +
              std::to_string(++count_)) {
    std::ofstream(path_) << content;
  }
  ~RenderedFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int count_ = 0;
  std::string path_;
};

const ManifestSource kLocal{"k8s/web.yaml", "./k8s/web.yaml", "", ""};
const ManifestSource kRemote{"/tmp/quorvane/api/deploy/k8s/web.yaml", "deploy/k8s/web.yaml",
                             "https://git.example.com/api.git", "0123abcd"};

TEST(RolloutStep, SourcesAreNamedAsTheApplyLineNamesThem) {
  EXPECT_EQ(rolloutSource(kLocal), "./k8s/web.yaml");
  EXPECT_EQ(rolloutSource(kRemote), "https://git.example.com/api.git 0123abcd web.yaml");
}

const std::string kTwoObjects =
    "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n---\n"
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n";

TEST(RolloutStep, NotesTheObjectsOfEveryFileAppliedAndForwardsTheRest) {
  auto inner = std::make_unique<FakeStep>();
  FakeStep& fake = *inner;
  std::vector<RolloutObject> objects;
  RolloutStep step(std::move(inner), objects);
  RenderedFile rendered(kTwoObjects);
  ASSERT_TRUE(step.manifest(RenderedManifest{kLocal, rendered.path(), "./k8s/web.yaml", {}}));
  ASSERT_TRUE(step.manifest(RenderedManifest{kRemote, rendered.path(), "line", {}}));
  EXPECT_EQ(fake.files, (std::vector<std::string>{rendered.path(), rendered.path()}));
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[0].object, (KubeObject{"apps/v1", "Deployment", "", "web"}));
  EXPECT_EQ(objects[0].source, "./k8s/web.yaml");
  EXPECT_EQ(objects[3].object, (KubeObject{"v1", "ConfigMap", "", "settings"}));
  EXPECT_EQ(objects[3].source, "https://git.example.com/api.git 0123abcd web.yaml");

  EXPECT_TRUE(step.needsStoredCommits());
  step.repository("u", "a", "b");
  step.finish();
  EXPECT_EQ(fake.forwarded, "repository u a b;finish;");
}

TEST(RolloutStep, AFailedStepAddsNothing) {
  std::vector<RolloutObject> objects;
  RolloutStep step(std::make_unique<FakeStep>(true), objects);
  RenderedFile rendered(kTwoObjects);
  auto applied = step.manifest(RenderedManifest{kLocal, rendered.path(), "./k8s/web.yaml", {}});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "exit status 1");
  EXPECT_TRUE(objects.empty());
}

// An object annotated quorvane.io/wait: "false" is applied and not waited
// for, in an ordered run only: without applyOrder "kinds" nothing changes.
TEST(RolloutStep, AnOrderedRunDoesNotWaitForWhatSaysSo) {
  RenderedFile rendered(
      "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: seed\n  annotations:\n"
      "    quorvane.io/wait: \"false\"\n---\n"
      "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: migrate\n  annotations:\n"
      "    quorvane.io/wait: \"true\"\n");
  for (bool ordered : {false, true}) {
    std::vector<RolloutObject> objects;
    RolloutStep step(std::make_unique<FakeStep>(), objects);
    std::optional<ApplyPlace> place;
    if (ordered) place = ApplyPlace{1, Stage::other};
    ASSERT_TRUE(step.manifest(RenderedManifest{kLocal, rendered.path(), "./k8s/web.yaml", place}));
    std::vector<std::string> names;
    for (const RolloutObject& object : objects) names.push_back(object.object.name);
    const std::vector<std::string> expected =
        ordered ? std::vector<std::string>{"migrate"} : std::vector<std::string>{"seed", "migrate"};
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
}  // namespace quorvane
