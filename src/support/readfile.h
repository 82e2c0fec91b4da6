// Reading a whole file into memory.
#pragma once

#include <string>

#include "support/error.h"

namespace quorvane {

// Returns the whole content of the file at `path`. Errors:
// "open PATH: TEXT" when it cannot be opened, "read PATH: TEXT" when reading
// fails (for example "read k8s/sub: is a directory").
[[nodiscard]] Result<std::string> readFile(const std::string& path);

}  // namespace quorvane
