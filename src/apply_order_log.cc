#include "apply_order_log.h"

namespace quorvane {

namespace {

std::string counted(std::size_t count, std::string_view one, std::string_view more) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : more);
}

std::string stageCount(const StageParts& stage) {
  switch (stage.stage) {
    case Stage::definitions: return counted(stage.objects, "definition", "definitions");
    case Stage::webhooks: return counted(stage.objects, "webhook", "webhooks");
    case Stage::config:
    case Stage::other: break;
  }
  return std::to_string(stage.objects) + " " + std::string(stageName(stage.stage));
}

}  // namespace

std::string applyOrderLine(const ApplyOrder& order) {
  if (order.waves.empty()) return "Apply order: no objects";
  std::string line = "Apply order: ";
  for (std::size_t w = 0; w < order.waves.size(); ++w) {
    const WaveStages& wave = order.waves[w];
    if (w > 0) line += "; ";
    line += "wave " + std::to_string(wave.wave) + ": ";
    for (std::size_t s = 0; s < wave.stages.size(); ++s) {
      if (s > 0) line += ", ";
      line += stageCount(wave.stages[s]);
    }
  }
  return line;
}

std::string applySuffix(int wave, Stage stage) {
  return " (wave " + std::to_string(wave) + ", " + std::string(stageName(stage)) + ")";
}

std::string nothingToApplyLine(std::string_view shown) {
  return "Nothing to apply: " + std::string(shown) + " (it renders to no object)";
}

std::optional<std::string> notAppliedLine(const ApplyOrder& order, std::size_t lastApplied) {
  if (lastApplied + 1 >= order.waves.size()) return std::nullopt;
  std::string line = "Not applied: ";
  for (std::size_t w = lastApplied + 1; w < order.waves.size(); ++w) {
    if (w > lastApplied + 1) line += ", ";
    line += "wave " + std::to_string(order.waves[w].wave) + " (" +
            counted(order.waves[w].objects, "object", "objects") + ")";
  }
  return line;
}

}  // namespace quorvane
