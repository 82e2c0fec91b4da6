// The persistent cache of Git objects: one mirror per remote, kept across runs
// in the cache directory, so that a repeat run fetches only what is new.
//
// Layout of the cache directory DIR:
//   DIR/HASH.git          the mirror of one remote (mirror.h); HASH is the
//                         remote's cacheName (remote.h): the Git blob hash of
//                         the URL without its password (what
//                         `git hash-object --stdin` prints for it)
//   DIR/HASH.lock         locked (flock) by whoever reads or changes the mirror
//   DIR/staging-XXXXXX/   one run's pack files on their way into its work
//                         directories; the directory itself is locked by the run
// Locks are released by the kernel when their holder dies, so a killed run
// never blocks another; what it left half done is found and cleaned up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "git/remote.h"
#include "support/error.h"

namespace quorvane {

// The cache directory for the configured value `configured` ("cacheDir"):
// the value itself when it is not empty; otherwise $XDG_CACHE_HOME/quorvane,
// or $HOME/.cache/quorvane when XDG_CACHE_HOME is unset or empty. Nothing
// (no cache) for "off", and when neither variable gives a place.
std::optional<std::string> cacheDirectory(std::string_view configured);

// Creates `directory` when missing (with its missing parents, mode 0700) and
// checks that it belongs to this user or root and that nobody else may write
// to it, as for the work directory. Errors: "Failed to create the cache
// directory DIR: TEXT"; "Unsafe cache directory \"DIR\": it must belong to
// this user or root and must not be writable by others".
[[nodiscard]] Result<void> prepareCacheDirectory(const std::string& directory);

// Where the mirror of `remote` lies below `directory`, and its lock file.
struct CacheEntry {
  std::string mirror;
  std::string lockFile;
};
CacheEntry cacheEntry(const std::string& directory, const Remote& remote);

// An exclusive flock on a file, released on destruction (or by the kernel
// when the process dies).
class FileLock {
 public:
  // Locks `path` (created with mode 0600 when missing), trying every 50 ms and
  // calling `waiting` meanwhile, for at most `patience`. Returns nothing when
  // the lock stayed taken for that long. Errors: the file cannot be opened
  // ("open PATH: TEXT").
  [[nodiscard]] static Result<std::optional<FileLock>> acquire(
      const std::string& path, std::chrono::milliseconds patience,
      const std::function<void()>& waiting);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// A run's staging directory below the cache directory, locked for the run's
// life and removed with what it holds on destruction. A staging directory
// whose lock nobody holds was left by a run that died.
class StagingArea {
 public:
  // Removes the staging directories that dead runs left in `cacheDir`, then
  // makes this run's. Errors: the system's, as "mkdir PATH: TEXT".
  [[nodiscard]] static Result<std::unique_ptr<StagingArea>> create(const std::string& cacheDir);
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;
  ~StagingArea();
  const std::string& path() const { return path_; }

 private:
  StagingArea(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace quorvane
