#include "rollout_step.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvane {
namespace {

// An inner step that "renders" each manifest by writing `content` to a file
// of its own, or fails, and records what was forwarded to it.
class FakeStep final : public ManifestStep {
 public:
  explicit FakeStep(std::string content, bool fails = false)
      : content_(std::move(content)), fails_(fails) {}
  Result<RenderedManifest> manifest(const ManifestSource& source, tmpl::Variables&) override {
    if (fails_) return fail("exit status 1");
    std::string file = ::testing::TempDir() + "rollout_step_" + std::to_string(::getpid()) + "_" +
                       std::to_string(++count_);
    std::ofstream(file) << content_;
    files.push_back(file);
    (void)source;
    return RenderedManifest{file};
  }
  bool needsStoredCommits() const override { return true; }
  void repository(const std::string& uri, const std::string& from, const std::string& to) override {
    forwarded += "repository " + uri + " " + from + " " + to + ";";
  }
  void finish() override { forwarded += "finish;"; }

  std::vector<std::string> files;
  std::string forwarded;

 private:
  std::string content_;
  bool fails_;
  int count_ = 0;
};

const ManifestSource kLocal{"k8s/web.yaml", "./k8s/web.yaml", "", ""};
const ManifestSource kRemote{"/tmp/quorvane/api/deploy/k8s/web.yaml", "deploy/k8s/web.yaml",
                             "https://git.example.com/api.git", "0123abcd"};

TEST(RolloutStep, SourcesAreNamedAsTheApplyLineNamesThem) {
  EXPECT_EQ(rolloutSource(kLocal), "./k8s/web.yaml");
  EXPECT_EQ(rolloutSource(kRemote), "https://git.example.com/api.git 0123abcd web.yaml");
}

TEST(RolloutStep, NotesTheObjectsOfEveryFileAppliedAndForwardsTheRest) {
  auto inner = std::make_unique<FakeStep>(
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n---\n"
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n");
  FakeStep& fake = *inner;
  std::vector<RolloutObject> objects;
  RolloutStep step(std::move(inner), objects);
  tmpl::Variables variables;
  ASSERT_TRUE(step.manifest(kLocal, variables));
  auto rendered = step.manifest(kRemote, variables);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->file, fake.files.back());
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[0].object, (KubeObject{"apps/v1", "Deployment", "", "web"}));
  EXPECT_EQ(objects[0].source, "./k8s/web.yaml");
  EXPECT_EQ(objects[3].object, (KubeObject{"v1", "ConfigMap", "", "settings"}));
  EXPECT_EQ(objects[3].source, "https://git.example.com/api.git 0123abcd web.yaml");

  EXPECT_TRUE(step.needsStoredCommits());
  step.repository("u", "a", "b");
  step.finish();
  EXPECT_EQ(fake.forwarded, "repository u a b;finish;");
  for (const std::string& file : fake.files) std::filesystem::remove(file);
}

TEST(RolloutStep, AFailedStepAddsNothing) {
  std::vector<RolloutObject> objects;
  RolloutStep step(std::make_unique<FakeStep>("", true), objects);
  tmpl::Variables variables;
  auto rendered = step.manifest(kLocal, variables);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().message, "exit status 1");
  EXPECT_TRUE(objects.empty());
}

}  // namespace
}  // namespace quorvane
