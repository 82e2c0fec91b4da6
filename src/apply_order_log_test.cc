/*
 * Compares the wording of the apply-order log lines with literal text. The orders are built by
 * hand from wave and stage counts through orderOf, so neither manifests nor the planner are
 * involved.
 */
#include "apply_order_log.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// An order with these object counts, one part a stage.
ApplyOrder orderOf(const std::vector<std::pair<int, std::vector<std::pair<Stage, std::size_t>>>>& waves) {
  ApplyOrder order;
  for (const auto& [number, stages] : waves) {
    WaveStages wave{number, {}, 0};
    for (const auto& [stage, objects] : stages) {
      // Source 0, file 0 and document 0 are the same for every part, because there are no sources
      // for them to point into. The object count goes into both the part and its stage.
      wave.stages.push_back(StageParts{stage, {ApplyPart{0, 0, {0}, objects, true}}, objects});
      // Nothing else sums the wave: {config, 1} and {other, 2} give it 3 objects.
      wave.objects += objects;
    }
    order.waves.push_back(std::move(wave));
  }
  return order;
}

TEST(ApplyOrderLine, CountsByWaveAndStage) {
  using enum Stage;
  const struct {
    ApplyOrder order;
    const char* line;
  } cases[] = {
      {orderOf({{0, {{definitions, 1}, {config, 4}, {other, 9}, {webhooks, 1}}}, {1, {{other, 3}}}}),
       "Apply order: wave 0: 1 definition, 4 config, 9 other, 1 webhook; wave 1: 3 other"},
      {orderOf({{0, {{definitions, 2}, {config, 1}, {other, 1}, {webhooks, 2}}}}),
       "Apply order: wave 0: 2 definitions, 1 config, 1 other, 2 webhooks"},
      {orderOf({{-2, {{config, 2}}}, {0, {{webhooks, 1}}}, {7, {{definitions, 1}, {other, 12}}}}),
       "Apply order: wave -2: 2 config; wave 0: 1 webhook; wave 7: 1 definition, 12 other"},
      {ApplyOrder{}, "Apply order: no objects"},
  };
  for (const auto& c : cases) EXPECT_EQ(applyOrderLine(c.order), c.line);
}

TEST(ApplyOrderLog, PartAndFileLines) {
  EXPECT_EQ(applySuffix(0, Stage::definitions), " (wave 0, definitions)");
  EXPECT_EQ(applySuffix(-2, Stage::config), " (wave -2, config)");
  EXPECT_EQ(applySuffix(3, Stage::other), " (wave 3, other)");
  EXPECT_EQ(applySuffix(1, Stage::webhooks), " (wave 1, webhooks)");
  EXPECT_EQ(nothingToApplyLine("https://git.example/repo c1 off.yaml"),
            "Nothing to apply: https://git.example/repo c1 off.yaml (it renders to no object)");
}

TEST(NotAppliedLine, TheWavesAfterTheOneThatFailed) {
  using enum Stage;
  // The second argument below is an index into the waves, not a wave number: index 0 is wave -1,
  // so waves 1 and 2 are the ones held back.
  const ApplyOrder order = orderOf({{-1, {{other, 1}}}, {1, {{config, 1}, {other, 2}}}, {2, {{other, 1}}}});
  EXPECT_EQ(notAppliedLine(order, 0), "Not applied: wave 1 (3 objects), wave 2 (1 object)");
  EXPECT_EQ(notAppliedLine(order, 1), "Not applied: wave 2 (1 object)");
  EXPECT_EQ(notAppliedLine(order, 2), std::nullopt);
  // An index past the end gives nothing, just as the last wave does.
  EXPECT_EQ(notAppliedLine(order, 5), std::nullopt);
}

}  // namespace
}  // namespace quorvane
