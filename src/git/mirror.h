// The life of a mirror: a bare repository holding exactly the branches and
// tags of one remote, with every object they reach, kept up to date fetch by
// fetch (the object cache keeps one per remote), cleaned up after a fetch
// that was killed, and lending its pack files to checkouts. The caller holds
// the mirror's lock (object_cache.h) throughout.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "git/remote.h"
#include "git/transport.h"
#include "support/error.h"

namespace quorvane {

// Brings the mirror at `gitDir` up to date with `remote` and returns what the
// remote advertised. First, with `afresh`, the mirror is thrown away;
// otherwise what a killed fetch left (see cleanUpMirror) is cleaned up. A
// missing mirror is created, recording the address's `recorded` URL as its
// remote "origin". Its branches (refs/heads/NAME) and tags (refs/tags/NAME)
// then become exactly the remote's, deleted ones deleted and moved ones
// moved. A mirror that fails for a local fault (not a repository, a corrupt
// or missing file, another remote's mirror) is thrown away and made anew,
// once, unless `afresh`. The fetch works as a checkout's does (git_transport.h),
// with no stall watch of its own: `activity` is called at each sign of life
// from the server, and the caller decides when it has been silent too long.
// Errors: remote.address()'s (a remote fault); fetchRefs's; "DIR mirrors
// another remote" and "object HASH of REF is missing" (local faults, after
// the second attempt); the Git client's text for the mirror's own files.
[[nodiscard]] std::expected<RemoteSnapshot, FetchFailure> updateMirror(
    const std::string& gitDir, const Remote& remote, bool afresh,
    const std::function<void()>& activity);

// Removes what a killed fetch can leave in the mirror at `gitDir` that would
// stop the next one: half-written packs ("tmp_*" and packs without their
// index) and the client's lock files (top level and below refs/). A mirror
// with more than 50 pack files (each fetch that brings something adds one,
// and reading slows down with each) is removed whole, to be fetched afresh
// into one pack. A missing mirror is left missing; nothing fails.
void cleanUpMirror(const std::string& gitDir);

// Removes `path` and everything below it; a path that is gone or cannot be
// removed is left as it is, since the next fetch cleans up again.
void removePath(const std::string& path);

// Hard links (or, where links cannot be made, copies) every complete pack of
// the mirror, NAME.pack with its NAME.idx, into the directory `target`.
// Errors: "open DIR: TEXT" for the mirror's pack directory; "link FROM: TEXT";
// "copy FROM: TEXT".
[[nodiscard]] Result<void> linkPacks(const std::string& gitDir, const std::string& target);

}  // namespace quorvane
