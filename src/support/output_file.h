// Files the tool writes for a later reader (a CI step, a bot): opened with
// one rule for their mode, written whole or reported.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace quorvane {

enum class OutputMode {
  replace,  // an existing file is truncated
  append,   // every write goes to the end of the file (O_APPEND); nothing is truncated
};

// Opens `path` for writing, creating it when missing, and returns the
// descriptor (close-on-exec), which the caller owns. A file this call
// creates gets mode 0644 whatever the umask (the readers are other steps and
// users of the pipeline, as for the artifact); an existing file, or what
// stands at the path (a device, a pipe), keeps its mode and owner.
// Errors: "open PATH: TEXT" ("open out: is a directory") and
// "chmod PATH: TEXT", PATH as given.
[[nodiscard]] Result<int> openOutputFile(const std::string& path, OutputMode mode);

// Writes all of `bytes` to `fd`, going on after short writes and EINTR.
// Returns 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes);

}  // namespace quorvane
