// Fetches the remotes of a run ahead of their turn, several at a time, each in
// a fetch worker of its own (fetch_worker.h), through the object cache.
// The caller consumes the results one by one, in its own order; nothing here
// writes to standard output or the log. A worker is reaped as soon as it
// ends, whatever the caller is doing meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/checkout.h"
#include "support/error.h"

namespace quorvane {

class StagingArea;

struct FetchSettings {
  std::string cacheDir;  // the object cache, already prepared
  // The program started as a worker: the tool's own binary.
  std::string workerProgram = "/proc/self/exe";
  // A worker that shows no sign of life for this long is killed and its fetch
  // fails with "no data from the server for N seconds"; zero or less never.
  // Also how long a worker waits for another run's lock on a cache entry.
  std::chrono::seconds stallTimeout{300};
  std::size_t parallel = 4;  // workers at a time
  // Of those, workers whose remote has no mirror yet: a first fetch indexes
  // every object of the remote, which is where a fetch's memory goes.
  std::size_t parallelFirstFetches = 2;
};

class FetchScheduler {
 public:
  // Makes the run's staging area in the cache and starts fetching the first
  // of `remotes` (one fetch per entry, in order). Fetches of one cache entry
  // run one after the other, never side by side. Errors: the staging area's.
  [[nodiscard]] static Result<std::unique_ptr<FetchScheduler>> start(
      FetchSettings settings, std::vector<Remote> remotes);
  // Aborts what still runs and removes the staging area.
  ~FetchScheduler();
  FetchScheduler(const FetchScheduler&) = delete;
  FetchScheduler& operator=(const FetchScheduler&) = delete;

  // Waits for the fetch of remotes[index], starting later ones as workers end.
  // Errors: the worker's (the fetch error as cloneFiles reports it), "no data
  // from the server for N seconds", "fetch aborted" once a stop is requested,
  // "fetch worker failed: STATUS" (or ": no report") when it ended without a
  // report, and "mkdir DIR: TEXT", "pipe: TEXT" or startProcess's when it
  // could not be started.
  [[nodiscard]] Result<Prefetched> wait(std::size_t index);

  // Fetches remotes[index] again after throwing its cache entry away; errors
  // as for wait.
  [[nodiscard]] Result<Prefetched> fetchAfresh(std::size_t index);

  // remotes[index] with its wait and fetchAfresh, for cloneFiles.
  PrefetchSource source(std::size_t index);

  // Kills every running worker and waits for it; the fetches not yet done
  // fail with "fetch aborted". Safe to call more than once.
  void abort();

 private:
  struct Job;
  FetchScheduler(FetchSettings settings, std::unique_ptr<StagingArea> staging);
  void startWorkers();
  void launch(Job& job);
  void pollOnce();
  void readFrom(Job& job);
  void finish(Job& job, std::optional<std::string> failure);

  FetchSettings settings_;
  std::unique_ptr<StagingArea> staging_;
  std::vector<std::unique_ptr<Job>> jobs_;
};

}  // namespace quorvane
