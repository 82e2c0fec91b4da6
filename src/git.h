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
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// One branch or tag as a remote advertised it.
struct AdvertisedRef {
  std::string name;    // "refs/heads/NAME" or "refs/tags/NAME"
  std::string target;  // the hash it holds
  std::string peeled;  // for an annotated tag, the hash it peels to; otherwise empty
};

// What a fetch learned of a remote besides its objects.
struct RemoteSnapshot {
  std::vector<AdvertisedRef> refs;  // every branch and tag, in the remote's order
  std::string headBranch;           // the branch HEAD names ("refs/heads/NAME"), or empty
};

// A remote fetched ahead of its checkout, elsewhere: its references, and the
// pack files (pairs of NAME.pack and NAME.idx) in `packDirectory` that hold at
// least every object they reach. The checkout takes the files over.
struct Prefetched {
  RemoteSnapshot snapshot;
  std::string packDirectory;
};

// Where a checkout gets a remote fetched ahead. `fetched` waits for the fetch
// that was started ahead and returns its outcome; its error is the fetch's
// error as cloneFiles would report it. `fetchedAfresh` fetches again after
// throwing away the cache that the first fetch used, for when that fetch's
// files turn out to be damaged.
struct PrefetchSource {
  std::function<Result<Prefetched>()> fetched;
  std::function<Result<Prefetched>()> fetchedAfresh;
};

// cloneFiles, with the fetch replaced by taking over what `source` fetched
// ahead. Everything visible is the same as cloneFiles's: the order of the
// steps, the "URL REF" line, the work directory's references (exactly the
// branches and tags of `source`'s snapshot, mapped as a fetch maps them), its
// remote "origin", the files, the callback's calls, the result and every error.
// A full hash must be reached by one of those branches or tags: the pack files
// may hold more than they reach. An object that cannot be read before the first
// file is written (missing, or failing its hash check) counts as damage of the
// cache: the work directory is made anew from source.fetchedAfresh(), once.
[[nodiscard]] Result<std::string> cloneFiles(const CheckoutPlace& place, const std::string& url,
                                             const std::string& ref, const FileCallback& callback,
                                             const PrefetchSource& source);

// A fetch into a mirror failed: `localFault` when reading or writing the
// mirror's own files failed, so that a new mirror may succeed where this one
// failed; otherwise the remote is at fault (connection, authentication, host
// key, a refused answer).
struct MirrorFailure {
  std::string message;
  bool localFault = false;
};

// Brings the bare repository at `gitDir` (created when missing) up to date
// with `url`: its branches (refs/heads/NAME) and tags (refs/tags/NAME) become
// exactly the remote's, deleted ones deleted and moved ones moved, with every
// object they reach. The repository records `url` without its password as its
// remote "origin"; a repository that records another URL is refused (a local
// fault). Works as cloneFiles's fetch does (the same transports, credentials,
// host key check and error texts), with no stall watch of its own: `activity`
// is called at each sign of life from the server, and the caller decides when
// the server has been silent for too long. Returns what the remote advertised.
[[nodiscard]] std::expected<RemoteSnapshot, MirrorFailure> mirrorRemote(
    const std::string& gitDir, const std::string& url, const std::function<void()>& activity);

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
