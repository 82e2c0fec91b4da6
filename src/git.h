// Checking out a repository's manifest folder, and reading the Git working
// copy in which the tool runs.
//
// Remotes: "ssh://[user@]host[:port]/path", the short form "user@host:path"
// and "http(s)://[user:password@]host[:port]/path". SSH authenticates with the
// keys of the agent named by SSH_AUTH_SOCK, as the URL's user or "git"; the
// server's host key must be listed in $HOME/.ssh/known_hosts ("[host]:port"
// for a port other than 22). HTTP is anonymous, or basic authentication with
// the URL's user and password.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "support/checkout_paths.h"
#include "support/error.h"

namespace quorvane {

// Called for each extracted file: (work directory + "/" + path in tree, commit
// hash). The file is complete on disk when it is called. An error stops the
// extraction and is returned by cloneFiles unchanged.
using FileCallback =
    std::function<Result<void>(const std::string& path, const std::string& hash)>;

// Where a checkout goes: `baseDir` ends in "/", `kubeFolder` has no trailing
// "/". The work directory of a repository is baseDir + repositoryName(url).
struct CheckoutPlace {
  std::string baseDir;
  std::string kubeFolder;
  // The fetch fails when the server sends nothing for this long (connection,
  // handshake and transfer alike); zero or less never gives up.
  std::chrono::seconds stallTimeout{300};
};

// Checks out `url` at `ref` and writes every file of the commit whose path in
// the tree begins with place.kubeFolder (a plain text prefix) under the work
// directory, calling `callback` right after each file is written. In order:
// the work directory is deleted (a failure is ignored); an empty repository is
// created at work directory + "/.git"; the SSH agent must answer, whatever the
// scheme; the line "URL REF" goes to standard output (password redacted); all
// branches (as refs/remotes/origin/NAME) and tags (refs/tags/NAME) are fetched
// with full history, the remote's HEAD branch becomes the local branch that
// HEAD names, and no working tree is checked out.
//
// `ref` is either a full reference name beginning with "refs/", looked up
// unresolved (it must hold a commit: an annotated tag's reference or a
// symbolic reference is an error), or a full 40-digit lower-case commit hash.
//
// Files are written in tree order (depth first, each tree's entries by name)
// with permission bits 0644 or 0755 from the tree, a symbolic link as a file
// with bits 0000 holding the link's target; submodules are skipped.
//
// Returns the hash of the extracted commit. Errors: repositoryName's error
// (nothing deleted); "Failed to connect to SSH agent: ..."; the URL errors of
// parseRemoteUrl; the Git client's errors (connection, host key, authentication,
// missing reference or object); "no data from the server for N seconds" when
// the fetch stalls for place.stallTimeout; "remote repository is empty" when
// the remote has no branch and no tag; "Could not find commit" when `ref` is not a
// reference name and names no commit of the repository; "Refusing to write
// unsafe path PATH" for a tree path with an empty, ".", ".." or ".git" (any
// case) component; the file system's errors ("open PATH: TEXT"); the
// callback's error. Files written before a failure stay.
[[nodiscard]] Result<std::string> cloneFiles(const CheckoutPlace& place, const std::string& url,
                                             const std::string& ref,
                                             const FileCallback& callback);

// The last "url" of the section [remote "origin"] of the repository whose Git
// data lies in the directory `gitDir`, exactly as written (no URL rewriting).
// Errors: `gitDir` is not a directory (a ".git" file is refused) or not a
// repository; "remote 'origin' does not exist" when the section is missing.
[[nodiscard]] Result<std::string> getLocalRemote(const std::string& gitDir);

// The hash of the commit that HEAD of the repository in `gitDir` resolves to,
// detached or through a loose or packed branch reference. Errors: as
// getLocalRemote for `gitDir`; the Git client's error when HEAD resolves to
// nothing.
[[nodiscard]] Result<std::string> getLocalRef(const std::string& gitDir);

}  // namespace quorvane
