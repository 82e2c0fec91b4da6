// Talking to a Git remote: the SSH agent, the server's identity, credentials,
// and fetching a remote's branches and tags.
//
// Remotes: "ssh://[user@]host[:port]/path", the short form "user@host:path"
// and "http(s)://[user:password@]host[:port]/path". SSH authenticates with the
// keys of the agent named by SSH_AUTH_SOCK, as the URL's user or "git"; the
// server's host key must be listed in $HOME/.ssh/known_hosts ("[host]:port"
// for a port other than 22; hashed names are understood). HTTP is anonymous,
// or basic authentication with the URL's user and password; HTTPS servers
// are checked against the system's authorities, or only those of the bundle
// named by GIT_SSL_CAINFO, else SSL_CERT_FILE (chosen once per process).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "git/remote.h"
#include "support/error.h"

struct git_repository;

namespace quorvane {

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

// A failed fetch: `localFault` when reading or writing the repository's own
// files failed (so that a new repository may succeed where this one failed);
// otherwise the remote is at fault (connection, authentication, host key, a
// refused answer).
struct FetchFailure {
  std::string message;
  bool localFault = false;
};

// Asks the agent of SSH_AUTH_SOCK for its identities; any well-formed answer
// proves it is there. Errors, all "Failed to connect to SSH agent: " and:
// "SSH_AUTH_SOCK is not set", "socket path too long: PATH", "dial unix PATH:
// TEXT", "no answer" (after 10 s), "connection closed", "unexpected answer",
// or the system's text.
[[nodiscard]] Result<void> checkSshAgent();

// Fetches from `address` into `repository` through an in-memory remote, so
// that the URL with its password is written to no file (nor is FETCH_HEAD):
// `refspecs` map the remote's references to local ones, and with `allTags`
// every tag also becomes refs/tags/NAME. The fetch gives up when the server
// sends nothing for `stallTimeout` (zero or less: never); `activity`, when
// set, is called at each sign of life. Returns the remote's advertised
// branches and tags and its HEAD branch. Errors (remote faults unless said):
// "Cannot use the CA bundle PATH named by VARIABLE: TEXT"; "ssh: no host key
// received from NAME", "ssh: unsupported host key type from NAME", "ssh: host
// key for NAME does not match the one in PATH", "ssh: host key for NAME is
// not in PATH", "ssh: cannot check host key for NAME", "ssh: cannot check
// host key: out of memory"; "ssh: authentication failed for user USER: no
// key of the SSH agent was accepted"; "authentication failed for URL" and
// "authentication required for URL"; "no data from the server for N
// seconds"; "fetch stopped" on a stop request; "cannot watch the fetch:
// TEXT" (local); the Git client's text, local unless it comes from the
// network, SSH, HTTP, TLS or a callback. Every error is masked for the clone
// URL's password (maskPasswordIn), whatever the client put in it.
[[nodiscard]] std::expected<RemoteSnapshot, FetchFailure> fetchRefs(
    git_repository* repository, const RemoteAddress& address,
    const std::vector<std::string>& refspecs, bool allTags, std::chrono::seconds stallTimeout,
    const std::function<void()>& activity);

}  // namespace quorvane
