#include "kinds_order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/readfile.h"
#include "world/log.h"
#include "world/temp_dir.h"

namespace quorvane {
namespace {

using ::testing::ElementsAre;
using testing::logLinesOf;

const std::string kRepo = "https://git.example.com/db.git";

const std::string kDefinition =
    "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
    "  name: widgets.example.com\nspec:\n  group: example.com\n  names: {kind: Widget, plural: widgets}\n";
const std::string kWidget = "apiVersion: example.com/v1\nkind: Widget\nmetadata:\n  name: blue\n";
const std::string kWeb = "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n";
const std::string kSettings = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n";
const std::string kAccount = "apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: web\n";
const std::string kDatabase = "apiVersion: apps/v1\nkind: StatefulSet\nmetadata:\n  name: db\n";

// What the order did, in order: each file applied ("apply LINE" with the
// text kubectl was given), each source done and each hook.
class Recorder final : public ManifestStep {
 public:
  std::vector<std::string> events;
  std::vector<std::string> texts;  // of each file applied
  std::string failing;             // the line of a file whose apply fails

  Result<void> manifest(const RenderedManifest& manifest) override {
    events.push_back("apply " + manifest.line);
    texts.push_back(readFile(manifest.file).value_or("?"));
    if (manifest.line == failing) return fail("exit status 1");
    return {};
  }
};

class KindsOrderTest : public ::testing::Test {
 protected:
  KindsOrderTest() : pass_(step_, variables_, temp_.path().string() + "/", [] { return Result<void>(); }) {}

  // An arrangement whose hooks record themselves; `waitFails` makes the
  // wave's wait fail.
  std::unique_ptr<ApplyArrangement> order(bool waitFails = false) {
    return kindsOrder(pass_, KindsHooks{temp_.path().string() + "/",
                                        [this](const std::vector<AppliedDefinition>& definitions) {
                                          std::string event = "definitions";
                                          for (const AppliedDefinition& d : definitions) {
                                            event += " " + d.name + "=" + d.defines.group + "/" + d.defines.kind;
                                          }
                                          step_.events.push_back(event);
                                          return Result<void>();
                                        },
                                        [this, waitFails]() -> Result<void> {
                                          step_.events.push_back("wave");
                                          if (waitFails) return fail("Rollout failed: StatefulSet.v1.apps/db");
                                          return {};
                                        }});
  }

  // A rendered file of the local folder (`repository` empty) or of kRepo.
  RenderedManifest rendered(const std::string& name, const std::string& text,
                            const std::string& repository = "") {
    const std::string file = temp_.write("rendered/" + std::to_string(++files_), text).string();
    if (repository.empty()) return {ManifestSource{"k8s/" + name, "./k8s/" + name, "", ""}, file, "./k8s/" + name, {}};
    return {ManifestSource{"/w/db/k8s/" + name, name, repository, "c1"}, file, repository + " c1 " + name, {}};
  }

  SourceEnd end(const std::string& name, int wave = 0) {
    return SourceEnd{name, wave, [this, name] {
                       step_.events.push_back("done " + name);
                       return Result<void>();
                     }};
  }

  // The local folder (crd.yaml, then config.yaml that sorts after the
  // application it configures), then kRepo in wave 1.
  void addTwoSources(ApplyArrangement& arrangement) {
    ASSERT_TRUE(arrangement.add(rendered("app.yaml", kWeb + "---\n" + kDefinition + "---\n" + kWidget)));
    ASSERT_TRUE(arrangement.add(rendered("config.yaml", kSettings + "---\n" + kAccount)));
    ASSERT_TRUE(arrangement.endSource(end("local")));
    ASSERT_TRUE(arrangement.add(rendered("db.yaml", kDatabase, kRepo)));
    ASSERT_TRUE(arrangement.endSource(end(kRepo, 1)));
  }

  testing::TempDir temp_;
  Recorder step_;
  tmpl::Variables variables_;
  ManifestPass pass_;
  int files_ = 0;
};

// Definitions first, established before their resources; the
// configuration before the application that needs it although its file
// sorts later; a file in parts of its own documents; each source done after
// its last part, the wave's wait before the next wave.
TEST_F(KindsOrderTest, WavesThenStagesEachSourceDoneAfterItsLastPart) {
  auto arrangement = order();
  addTwoSources(*arrangement);
  EXPECT_TRUE(step_.events.empty());
  Result<void> finished;
  auto log = logLinesOf([&] { finished = arrangement->finish(); });
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_THAT(step_.events,
              ElementsAre("apply ./k8s/app.yaml (wave 0, definitions)",
                          "definitions widgets.example.com=example.com/Widget",
                          "apply ./k8s/config.yaml (wave 0, config)", "apply ./k8s/app.yaml (wave 0, other)",
                          "done local", "wave", "apply " + kRepo + " c1 db.yaml (wave 1, other)",
                          "done " + kRepo));
  EXPECT_THAT(log, ElementsAre("Apply order: wave 0: 1 definition, 2 config, 2 other; wave 1: 1 other",
                               "./k8s/app.yaml (wave 0, definitions)", "./k8s/config.yaml (wave 0, config)",
                               "./k8s/app.yaml (wave 0, other)", kRepo + " c1 db.yaml (wave 1, other)"));
  // A part is its documents' own text; a whole file is applied as rendered.
  EXPECT_EQ(step_.texts[0], "---\n" + kDefinition);
  EXPECT_EQ(step_.texts[1], kSettings + "---\n" + kAccount);
  EXPECT_EQ(step_.texts[2], kWeb + "---\n" + kWidget);
  EXPECT_EQ(step_.texts[3], kDatabase);
}

// A file that renders to no object is left out, a source with nothing to
// apply is done before the first wave, and a source's parts within a stage
// go together.
TEST_F(KindsOrderTest, NothingToApplyIsSaidAndItsSourceDoneFirst) {
  auto arrangement = order();
  ASSERT_TRUE(arrangement->add(rendered("a.yaml", kSettings)));
  ASSERT_TRUE(arrangement->add(rendered("off.yaml", "# disabled\n")));
  ASSERT_TRUE(arrangement->add(rendered("b.yaml", kWeb)));
  ASSERT_TRUE(arrangement->endSource(end("local")));
  ASSERT_TRUE(arrangement->endSource(end("https://git.example.com/pinned.git")));
  Result<void> finished;
  auto log = logLinesOf([&] { finished = arrangement->finish(); });
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_THAT(log, ElementsAre("Nothing to apply: ./k8s/off.yaml (it renders to no object)",
                               "Apply order: wave 0: 1 config, 1 other", "./k8s/a.yaml (wave 0, config)",
                               "./k8s/b.yaml (wave 0, other)"));
  EXPECT_THAT(step_.events, ElementsAre("done https://git.example.com/pinned.git",
                                        "apply ./k8s/a.yaml (wave 0, config)", "apply ./k8s/b.yaml (wave 0, other)",
                                        "done local"));
}

// What cannot be ordered stops the run before anything is applied or any
// source is done.
TEST_F(KindsOrderTest, WhatCannotBeOrderedStopsBeforeAnyApply) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"a: [\n", "Cannot order ./k8s/bad.yaml: not valid YAML: yaml: line 2: did not find expected node content"},
      {"apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n  annotations:\n    quorvane.io/wave: one\n",
       "Invalid wave \"one\" of ConfigMap/x in ./k8s/bad.yaml: quorvane.io/wave must be an integer from "
       "-2147483648 to 2147483647"},
  };
  for (const auto& c : cases) {
    step_.events.clear();
    auto arrangement = order();
    ASSERT_TRUE(arrangement->add(rendered("good.yaml", kSettings)));
    ASSERT_TRUE(arrangement->add(rendered("bad.yaml", c.text)));
    ASSERT_TRUE(arrangement->endSource(end("local")));
    Result<void> finished;
    auto log = logLinesOf([&] { finished = arrangement->finish(); });
    ASSERT_FALSE(finished) << c.error;
    EXPECT_EQ(finished.error().message, c.error);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(step_.events.empty());
  }
}

// A wave whose wait fails holds back the waves after it, and says so; a
// failed apply ends the run at its file. Either way a source whose last
// part was not applied is not done.
TEST_F(KindsOrderTest, AFailedWaitOrApplyHoldsBackWhatFollows) {
  {
    auto arrangement = order(true);
    addTwoSources(*arrangement);
    Result<void> finished;
    auto log = logLinesOf([&] { finished = arrangement->finish(); });
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "Rollout failed: StatefulSet.v1.apps/db");
    EXPECT_EQ(log.back(), "Not applied: wave 1 (1 object)");
    EXPECT_EQ(step_.events.back(), "wave");
  }
  step_.events.clear();
  step_.failing = "./k8s/config.yaml (wave 0, config)";
  auto arrangement = order();
  addTwoSources(*arrangement);
  Result<void> finished;
  auto log = logLinesOf([&] { finished = arrangement->finish(); });
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "Failed to apply kubernetes config: exit status 1");
  EXPECT_EQ(step_.events.back(), "apply ./k8s/config.yaml (wave 0, config)");
  EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
              ElementsAre("Failed to apply file:", ""));
}

}  // namespace
}  // namespace quorvane
