// Checking out a repository's manifest folder: a fresh clone of the remote
// (git_transport.h), or one made from objects fetched ahead, and the folder's
// files written to the work directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "git/remote.h"
#include "git/transport.h"
#include "support/error.h"

namespace quorvane {

// Called for each extracted file, complete on disk: (work directory + "/" +
// path in tree, commit hash). An error stops the extraction and is returned
// by cloneFiles unchanged.
using FileCallback =
    std::function<Result<void>(const std::string& path, const std::string& hash)>;

// Where a checkout goes: `baseDir` ends in "/", `kubeFolder` has no trailing
// "/". The work directory of a remote is baseDir + its workDirectoryName().
struct CheckoutPlace {
  std::string baseDir;
  std::string kubeFolder;
  // The fetch fails when the server sends nothing for this long (connection,
  // handshake and transfer alike); zero or less never gives up.
  std::chrono::seconds stallTimeout{300};
};

// Checks out `remote` at `ref`. In order: the work directory is deleted (a
// failure is ignored) and an empty repository made at work directory +
// "/.git"; the SSH agent must answer, whatever the scheme; "URL REF" goes to
// standard output (the remote's shown()); every branch (as
// refs/remotes/origin/NAME) and tag (refs/tags/NAME) is fetched with full
// history, the remote's HEAD branch becomes the local branch HEAD names, and
// no working tree is checked out. `ref` is a full reference name ("refs/...",
// looked up unresolved: it must hold a commit) or a full 40-digit lower-case
// hash. Then every file whose path in the tree begins with place.kubeFolder (a
// plain text prefix) is written below the work directory in tree order, mode
// 0644 or 0755 (a symbolic link: a file of mode 0000 holding its target;
// submodules skipped), and `callback` is called after each.
// Returns the commit's hash. Errors: workDirectoryName's (nothing deleted);
// checkSshAgent's; address()'s; fetchRefs's (with place.stallTimeout);
// "remote repository is empty" when it has no branch and no tag; the Git
// client's (a missing reference); "reference 'REF' is symbolic, not a
// commit"; "Could not find commit" for a hash that names no commit; "Refusing
// to write unsafe path PATH" for an empty, ".", ".." or ".git" (any case)
// component; "open|chmod|write|close PATH: TEXT"; the callback's. Files
// written before a failure stay.
[[nodiscard]] Result<std::string> cloneFiles(const CheckoutPlace& place, const Remote& remote,
                                             const std::string& ref,
                                             const FileCallback& callback);

// A remote fetched ahead of its checkout: its references, and the pack files
// (NAME.pack with NAME.idx) in `packDirectory` that hold at least every
// object they reach. The checkout takes the files over.
struct Prefetched {
  RemoteSnapshot snapshot;
  std::string packDirectory;
};

// Where a checkout gets a remote fetched ahead: `remote` is the one fetched;
// `fetched` waits for that fetch (its error is the fetch's, as cloneFiles
// would report it); `fetchedAfresh` fetches again after throwing away the
// cache the first fetch used, for when that fetch's files turn out to be
// damaged.
struct PrefetchSource {
  Remote remote;
  std::function<Result<Prefetched>()> fetched;
  std::function<Result<Prefetched>()> fetchedAfresh;
};

// cloneFiles of source.remote, with the fetch replaced by taking over what
// `source` fetched.
// Everything visible is the same: the steps, the "URL REF" line, the work
// directory's references (exactly the snapshot's branches and tags, mapped
// as a fetch maps them), its remote "origin", the files, the calls, the
// result and every error. A full hash must be reached by one of those
// branches or tags, since the packs may hold more. An object that cannot be
// read before the first file is written (missing, or failing its hash check)
// is damage of the cache: the work directory is made anew from
// source.fetchedAfresh(), once. Further errors, while taking the packs over:
// "open DIR: TEXT", "rename|copy PATH: TEXT".
[[nodiscard]] Result<std::string> cloneFiles(const CheckoutPlace& place,
                                             const PrefetchSource& source, const std::string& ref,
                                             const FileCallback& callback);

}  // namespace quorvane
