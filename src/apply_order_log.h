// The log lines of a run with applyOrder "kinds": the order announced before
// anything is applied, the wave and stage after each part's apply line, the
// files left out and the waves held back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "apply_order.h"

namespace quorvane {

// "Apply order: wave 0: 1 definition, 4 config, 9 other, 1 webhook; wave 1:
// 3 other" (object counts, "definitions" and "webhooks" for more than one);
// "Apply order: no objects" when there is nothing to apply.
std::string applyOrderLine(const ApplyOrder& order);

// " (wave W, STAGE)": what follows a part's apply line.
std::string applySuffix(int wave, Stage stage);

// "Nothing to apply: FILE (it renders to no object)".
std::string nothingToApplyLine(std::string_view shown);

// "Not applied: wave 1 (3 objects), wave 2 (1 object)": the waves after
// order.waves[lastApplied], held back when that wave failed or timed out;
// nothing when it is the last wave.
std::optional<std::string> notAppliedLine(const ApplyOrder& order, std::size_t lastApplied);

}  // namespace quorvane
