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
  Result<RenderedManifest> manifest(const ManifestSource& source, tmpl::Variables&) override {
    ++calls;
    if (fails) return fail("exit status 1");
    return RenderedManifest{source.path};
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
  const std::vector<std::string> failedFile = {"Failed to apply file:", "kind: ConfigMap"};
  const Case cases[] = {
      {0, false, "", 1, false, {}},
      {0, true, "exit status 1", 1, false, failedFile},
      {1, false, "Stopped by signal: terminated", 0, true, {}},
      {2, false, "Stopped by signal: terminated", 1, true, {}},
      {2, true, "Stopped by signal: terminated", 1, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failingCheckpoint) + (c.stepFails ? " failing step" : ""));
    CountingStep step;
    step.fails = c.stepFails;
    tmpl::Variables variables;
    int checkpoints = 0;
    ManifestPass pass(step, variables, [&]() -> Result<void> {
      if (++checkpoints == c.failingCheckpoint) return fail("Stopped by signal: terminated");
      return {};
    });
    Result<void> applied;
    auto log = logLinesOf([&] { applied = pass.apply(ManifestSource{file, "./k8s/a.yaml", "", ""}); });
    EXPECT_EQ(applied ? "" : applied.error().message, c.error);
    EXPECT_EQ(step.calls, c.stepCalls);
    EXPECT_EQ(pass.halted() ? pass.halted()->message : "", c.halted ? c.error : "");
    EXPECT_EQ(log, c.log);
  }
  std::remove(file.c_str());
}

}  // namespace
}  // namespace quorvane
