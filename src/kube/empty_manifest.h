// Whether a rendered manifest holds nothing for kubectl to apply: the file
// that kubectl's apply refuses with "error: no objects passed to apply",
// while its diff finds no difference in it (status 0), so that only the
// text itself tells a plan that the apply would fail.
#pragma once

#include <string_view>

namespace quorvane {

// True when `text` is YAML whose every document is empty, as kubectl reads
// documents: no content at all (blank lines, comments, "---" markers), a
// plain null ("", "~", "null", "Null", "NULL"), or a mapping of kind "List"
// whose "items" is absent, a plain null or an empty sequence. False for any
// other content, object or not (kubectl refuses a mapping without kind or
// name for what it lacks, not for emptiness), and for text that is not
// YAML (kubectl's own error says what is wrong with it).
bool rendersToNoObject(std::string_view text);

}  // namespace quorvane
