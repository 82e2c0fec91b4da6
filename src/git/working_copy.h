// The Git working copy in which the tool runs: its remote and its commit.
// Includes checkout.h, the checkout of repositories (cloneFiles).
#pragma once

#include <string>

#include "git/checkout.h"
#include "support/error.h"

namespace quorvane {

// The last "url" of the section [remote "origin"] of the repository whose Git
// data lies in the directory `gitDir`, exactly as written (no URL rewriting).
// Errors: "stat DIR: TEXT"; "open DIR: not a directory" (a ".git" file is
// refused); the Git client's when it is not a repository or its
// configuration cannot be read; "remote 'origin' does not exist" when the
// section is missing.
[[nodiscard]] Result<std::string> getLocalRemote(const std::string& gitDir);

// The hash of the commit that HEAD of the repository in `gitDir` resolves to,
// detached or through a loose or packed branch reference. Errors: as
// getLocalRemote for `gitDir`; the Git client's when HEAD resolves to
// nothing.
[[nodiscard]] Result<std::string> getLocalRef(const std::string& gitDir);

}  // namespace quorvane
