/*
 * Sorts the candidates of a prune by descending wave and, within a wave, by descending stage, then
 * strips the waves off.
 */
#include "kube/prune_order.h"

#include <algorithm>

#include "kube/apply_stage.h"

namespace quorvane {

std::vector<PruneCandidate> reversePruneOrder(std::vector<WavedCandidate> candidates) {
  // Stable: candidates of one wave and stage keep the order given.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const WavedCandidate& a, const WavedCandidate& b) {
                     if (a.wave != b.wave) return a.wave > b.wave;
                     // Strict > leaves equal stages unordered, so the stable sort keeps them as
                     // given.
                     return stageOfKind(a.candidate.object.kind) > stageOfKind(b.candidate.object.kind);
                   });
  std::vector<PruneCandidate> ordered;
  ordered.reserve(candidates.size());
  for (WavedCandidate& waved : candidates) ordered.push_back(std::move(waved.candidate));
  return ordered;
}

}  // namespace quorvane
