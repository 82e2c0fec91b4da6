// Whether a directory can be trusted with files that the tool writes and later
// reads back.
#pragma once

#include <sys/stat.h>

namespace quorvane {

// True when the directory that `info` describes belongs to this user or root
// and nobody else may write to it. With the sticky bit set, others may write
// but cannot remove or replace what is not theirs, which is enough.
bool safelyOwned(const struct stat& info);

}  // namespace quorvane
