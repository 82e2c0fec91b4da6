// The fetch worker: a child process that fetches one remote into its mirror in
// the object cache and hands the mirror's pack files over through a directory
// of the parent's choosing, speaking fetch_protocol.h. A worker of its own per
// fetch keeps fetches apart: a stalled one is killed without touching another,
// and the memory of indexing goes back to the system when the worker ends.
#pragma once

#include <functional>

#include "git/fetch_protocol.h"

namespace quorvane {

// What a worker does with a request, in this process: locks request.entry (or,
// when it stays locked for request.lockPatience or cannot be locked, uses a
// private mirror in the job directory), brings the mirror up to date with
// updateMirror (mirror.h) and links its packs into request.jobDirectory +
// "/pack", made anew. `activity` is called at each sign of life from the
// server and while waiting for the lock. A failed report carries updateMirror's
// or linkPacks's error, or "mkdir DIR: TEXT" for the pack directory.
FetchReport performFetch(const FetchRequest& request, const std::function<void()>& activity);

// Whether this process was started as a fetch worker: kFetchWorkerVariable is
// set and not empty. Checked before the options are read.
bool isFetchWorker();

// The whole life of a worker; returns the exit status. The worker dies with
// its parent (SIGKILL on the parent's death). It exits with 1 and without a
// word when its parent is already gone (the variable no longer names it) or
// no well-formed request arrives; after a report, with 0 (1 when the report
// could not be written).
int runFetchWorker();

}  // namespace quorvane
