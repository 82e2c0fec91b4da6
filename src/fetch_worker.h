// The fetch worker: a child process, the tool's own binary started with the
// environment variable QUORVANE_FETCH_WORKER set to its parent's process id,
// that fetches one remote into its mirror in the object cache and hands the
// mirror's pack files over through a directory of the parent's choosing. A
// worker of its own per fetch keeps fetches apart: a stalled one is killed
// without touching another, and the memory of indexing goes back to the
// system when the worker ends.
//
// The parent writes one request frame to the worker's standard input (the URL
// with its password travels there, never through the command line or the
// environment) and closes it. The worker writes frames to its standard output:
// an activity frame at each sign of life from the server (at most every 100
// ms), then one report frame, and exits with status 0. It dies with its
// parent (SIGKILL on the parent's death). A frame is one type byte, the
// payload's length as four bytes (little-endian) and the payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "git.h"
#include "support/error.h"

namespace quorvane {

inline constexpr const char* kFetchWorkerVariable = "QUORVANE_FETCH_WORKER";

struct FetchRequest {
  std::string url;           // as configured, password included
  std::string cacheDir;      // the object cache
  // The worker's own directory: the pack files go to jobDirectory + "/pack",
  // and a private mirror, when the cache entry stays locked, to
  // jobDirectory + "/mirror.git".
  std::string jobDirectory;
  bool afresh = false;       // throw the cache entry away first
  // How long to wait for the cache entry's lock before fetching into a
  // private mirror instead.
  std::chrono::milliseconds lockPatience{0};
};

struct FetchReport {
  bool ok = false;
  std::string error;  // when not ok: the text cloneFiles would report
  RemoteSnapshot snapshot;
};

enum class FrameType : char { request = 'q', activity = 'a', report = 'r' };

// One frame, ready to write.
std::string encodeFrame(FrameType type, std::string_view payload);

// Writes one frame to `fd` whole; false when the reader is gone.
bool writeFrame(int fd, FrameType type, std::string_view payload);

// Collects bytes as they arrive and cuts them into frames.
class FrameReader {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete frame, if one has arrived.
  std::optional<std::pair<FrameType, std::string>> next();

 private:
  std::string buffer_;
};

std::string encodeRequest(const FetchRequest& request);
// Errors: "malformed fetch request".
[[nodiscard]] Result<FetchRequest> decodeRequest(std::string_view payload);
std::string encodeReport(const FetchReport& report);
// Errors: "malformed fetch report".
[[nodiscard]] Result<FetchReport> decodeReport(std::string_view payload);

// What a worker does with a request, in this process: locks the cache entry
// of request.url (or, when it stays locked for request.lockPatience, uses a
// private mirror), cleans up what a killed run left in it, brings it up to
// date with mirrorRemote and links its pack files into
// request.jobDirectory + "/pack". An entry that fails for a local fault (not
// a repository, a corrupt or missing file, another remote's entry) is thrown
// away and fetched afresh, once; so is an entry with too many pack files.
// `activity` is called at each sign of life from the server and while waiting
// for the lock.
FetchReport performFetch(const FetchRequest& request, const std::function<void()>& activity);

// Whether this process was started as a fetch worker: the variable holds the
// id of the parent process. Checked before the options are read.
bool isFetchWorker();

// The whole life of a worker; returns the exit status.
int runFetchWorker();

}  // namespace quorvane
