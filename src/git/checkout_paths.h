// Where a checkout may write: the name of a repository's work directory and
// the tree paths that may be written below it. Pure text rules, kept apart
// from the Git client so that they can be checked on their own.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace quorvane {

// The work directory name of a repository: the URL without its trailing "/"
// characters, its last "/"-separated segment (the whole text when it has no
// "/"), with one ".git" ending removed. Error, when that leaves an empty name,
// "." or "..": "Cannot derive a repository name from URL" and the URL
// (password redacted).
[[nodiscard]] Result<std::string> repositoryName(std::string_view url);

// Whether a "/"-separated path from a Git tree may be written below a work
// directory: false when any component is empty, ".", ".." or ".git" in any
// letter case, since such a path could leave the directory or reach the
// repository's own data.
bool isSafeTreePath(std::string_view path);

}  // namespace quorvane
