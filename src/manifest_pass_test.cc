#include "manifest_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "world/memory_store.h"

namespace quorvane {
namespace {

using testing::logLinesOf;
using ::testing::ElementsAre;

// A step that fails or not, counting its calls.
class CountingStep final : public ManifestStep {
 public:
  bool fails = false;
  int calls = 0;
  Result<void> manifest(const RenderedManifest&) override {
    ++calls;
    if (fails) return fail("exit status 1");
    return {};
  }
};

// Which checkpoint fails decides what the pass returns and logs: a
// checkpoint's error wins over the step's (a kubectl ended by a forwarded
// signal did not fail on its own) and is kept as the halt.
TEST(ManifestPass, CheckpointsAroundTheStepAndTheFileLoggedOnFailure) {
  const std::string file = ::testing::TempDir() + "manifest_pass_test.yaml";
  std::ofstream(file) << "kind: ConfigMap\n";
  struct Case {
    int failingCheckpoint;  // 0: none, 1: before the step, 2: after it
    bool stepFails;
    std::string error;      // empty: success
    int stepCalls;
    bool halted;
    std::vector<std::string> log;
  };
  const std::vector<std::string> failedFile = {"./k8s/a.yaml", "Failed to apply file:", "kind: ConfigMap"};
  const Case cases[] = {
      {0, false, "", 1, false, {"./k8s/a.yaml"}},
      {0, true, "exit status 1", 1, false, failedFile},
      {1, false, "Stopped by signal: terminated", 0, true, {"./k8s/a.yaml"}},
      {2, false, "Stopped by signal: terminated", 1, true, {"./k8s/a.yaml"}},
      {2, true, "Stopped by signal: terminated", 1, true, {"./k8s/a.yaml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failingCheckpoint) + (c.stepFails ? " failing step" : ""));
    CountingStep step;
    step.fails = c.stepFails;
    tmpl::Variables variables;
    int checkpoints = 0;
    ManifestPass pass(step, variables, ::testing::TempDir(), [&]() -> Result<void> {
      if (++checkpoints == c.failingCheckpoint) return fail("Stopped by signal: terminated");
      return {};
    });
    Result<void> applied;
    const RenderedManifest manifest{ManifestSource{file, "./k8s/a.yaml", "", ""}, file, "./k8s/a.yaml", {}};
    auto log = logLinesOf([&] { applied = pass.apply({&manifest, 1}); });
    EXPECT_EQ(applied ? "" : applied.error().message, c.error);
    EXPECT_EQ(step.calls, c.stepCalls);
    EXPECT_EQ(pass.halted() ? pass.halted()->message : "", c.halted ? c.error : "");
    EXPECT_EQ(log, c.log);
  }
  std::remove(file.c_str());
}

// A group is applied file by file, each after its line, up to the first
// failure.
TEST(ManifestPass, AGroupEndsAtItsFirstFailure) {
  const std::string file = ::testing::TempDir() + "manifest_pass_group.yaml";
  std::ofstream(file) << "kind: Secret\n";
  class FailingSecond final : public ManifestStep {
   public:
    std::vector<std::string> files;
    Result<void> manifest(const RenderedManifest& manifest) override {
      files.push_back(manifest.line);
      if (files.size() == 2) return fail("exit status 1");
      return {};
    }
  } step;
  tmpl::Variables variables;
  ManifestPass pass(step, variables, ::testing::TempDir(), [] { return Result<void>(); });
  const RenderedManifest group[] = {
      {ManifestSource{file, "a.yaml", "https://h/r.git", "c1"}, file, "https://h/r.git c1 a.yaml", {}},
      {ManifestSource{file, "b.yaml", "https://h/r.git", "c1"}, file, "https://h/r.git c1 b.yaml", {}},
      {ManifestSource{file, "c.yaml", "https://h/r.git", "c1"}, file, "https://h/r.git c1 c.yaml", {}},
  };
  Result<void> applied;
  auto log = logLinesOf([&] { applied = pass.apply(group); });
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "exit status 1");
  EXPECT_THAT(step.files, ElementsAre("https://h/r.git c1 a.yaml", "https://h/r.git c1 b.yaml"));
  EXPECT_THAT(log, ElementsAre("https://h/r.git c1 a.yaml", "https://h/r.git c1 b.yaml",
                               "Failed to apply file:", "kind: Secret"));
  std::remove(file.c_str());
}

// A render that fails is reported as a failed apply of its file: its line,
// then its template; a checkpoint that fails there wins, as after an apply.
TEST(ManifestPass, ARenderErrorLogsTheLineAndTheTemplate) {
  const std::string file = ::testing::TempDir() + "manifest_pass_broken.yaml";
  std::ofstream(file) << "a: {{.X\n";
  CountingStep step;
  tmpl::Variables variables;
  for (bool stopped : {false, true}) {
    ManifestPass pass(step, variables, ::testing::TempDir(), [&]() -> Result<void> {
      if (stopped) return fail("Stopped by signal: terminated");
      return {};
    });
    Result<RenderedManifest> rendered = fail("");
    auto log = logLinesOf([&] { rendered = pass.render(ManifestSource{file, "./k8s/b.yaml", "", ""}, "./k8s/b.yaml"); });
    ASSERT_FALSE(rendered);
    if (stopped) {
      EXPECT_EQ(rendered.error().message, "Stopped by signal: terminated");
      EXPECT_TRUE(pass.halted());
      EXPECT_THAT(log, ElementsAre("./k8s/b.yaml"));
    } else {
      EXPECT_THAT(rendered.error().message, ::testing::StartsWith("Failed to create template: "));
      EXPECT_FALSE(pass.halted());
      EXPECT_THAT(log, ElementsAre("./k8s/b.yaml", "Failed to apply file:", "a: {{.X"));
    }
  }
  EXPECT_EQ(step.calls, 0);
  std::remove(file.c_str());
}

}  // namespace
}  // namespace quorvane
