// The one reading of a small decimal number from text: ports, database
// numbers, counts.
#pragma once

#include <optional>
#include <string_view>

namespace quorvane {

// `text` as a decimal number from 0 to `maximum`: one or more ASCII digits and
// nothing else (no sign, no space, no "0x"; leading zeros are allowed, as many
// as there are). Nothing when the text is empty, holds anything else, or names
// a number above `maximum`, however long.
std::optional<int> parseSmallNumber(std::string_view text, int maximum);

}  // namespace quorvane
