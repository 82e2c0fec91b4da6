// What a run and its fetch workers (fetch_worker.h) say to each other.
//
// The worker is the tool's own binary started with the environment variable
// kFetchWorkerVariable set to its parent's process id. The parent writes one
// request frame to the worker's standard input (the URL with its password
// travels there, never through the command line or the environment) and
// closes it. The worker writes to its standard output an activity frame at
// each sign of life from the server (at most every 100 ms), then one report
// frame. A frame is one type byte, the payload's length as four bytes
// (little-endian) and the payload; a payload is a sequence of fields, each
// its length as four bytes and its bytes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "git/object_cache.h"
#include "git/remote.h"
#include "git/transport.h"
#include "support/error.h"

namespace quorvane {

inline constexpr const char* kFetchWorkerVariable = "QUORVANE_FETCH_WORKER";

struct FetchRequest {
  FetchRequest(Remote remote, CacheEntry entry, std::string jobDirectory, bool afresh,
               std::chrono::milliseconds lockPatience);
  // The same request for the entry of `remote` in the cache directory `cacheDir`.
  FetchRequest(Remote remote, const std::string& cacheDir, std::string jobDirectory,
               bool afresh, std::chrono::milliseconds lockPatience);

  // Travels as its URI, password included, and is read again by the worker.
  Remote remote;
  CacheEntry entry;  // the remote's entry in the object cache
  // The worker's own directory: the pack files go to jobDirectory + "/pack",
  // and a private mirror, when the entry stays locked, to
  // jobDirectory + "/mirror.git".
  std::string jobDirectory;
  bool afresh = false;  // throw the cache entry away first
  // How long to wait for the entry's lock before fetching into a private
  // mirror instead.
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

// Writes one frame to `fd` whole, waiting while a non-blocking `fd` is full;
// false when the reader is gone.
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

}  // namespace quorvane
