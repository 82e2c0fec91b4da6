#include "git/object_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "support/environment.h"
#include "support/flock.h"
#include "support/ownership.h"
#include "support/syserror.h"

namespace quorvane {
namespace {

constexpr std::string_view kStagingPrefix = "staging-";

}  // namespace

std::optional<std::string> cacheDirectory(std::string_view configured) {
  if (configured == "off") return std::nullopt;
  if (!configured.empty()) return std::string(configured);
  std::string xdg = environmentValue("XDG_CACHE_HOME").value_or("");
  if (!xdg.empty()) return xdg + "/quorvane";
  std::string home = environmentValue("HOME").value_or("");
  if (!home.empty()) return home + "/.cache/quorvane";
  return std::nullopt;
}

Result<void> prepareCacheDirectory(const std::string& directory) {
  std::error_code error;
  std::filesystem::path path(directory);
  // Each missing level is made private, so that a new $HOME/.cache is too.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path level = path; !level.empty() && level != level.root_path();
       level = level.parent_path()) {
    if (std::filesystem::exists(level, error)) break;
    missing.push_back(level);
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (::mkdir(level->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("Failed to create the cache directory " + directory + ": " + errnoText(errno));
    }
  }
  struct stat info{};
  if (::stat(directory.c_str(), &info) != 0) {
    return fail("Failed to create the cache directory " + directory + ": " + errnoText(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail("Failed to create the cache directory " + directory + ": " + errnoText(ENOTDIR));
  }
  if (!safelyOwned(info)) {
    return fail("Unsafe cache directory \"" + directory +
                "\": it must belong to this user or root and must not be writable by others");
  }
  return {};
}

CacheEntry cacheEntry(const std::string& directory, const Remote& remote) {
  std::string base = directory + "/" + remote.cacheName();
  return CacheEntry{base + ".git", base + ".lock"};
}

Result<std::optional<FileLock>> FileLock::acquire(const std::string& path,
                                                  std::chrono::milliseconds patience,
                                                  const std::function<void()>& waiting) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(pathErrorText("open", path, errno));
  FileLock lock(fd);
  Result<FlockWait> waited = waitForFlock(fd, path, patience, std::chrono::milliseconds(50), waiting);
  if (!waited) return std::unexpected(waited.error());
  if (*waited != FlockWait::taken) return std::optional<FileLock>();
  return std::optional<FileLock>(std::move(lock));
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<StagingArea>> StagingArea::create(const std::string& cacheDir) {
  if (DIR* directory = ::opendir(cacheDir.c_str())) {
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(directory)) {
      std::string_view name = entry->d_name;
      if (!name.starts_with(kStagingPrefix)) continue;
      std::string path = cacheDir + "/" + std::string(name);
      int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      // Holding the lock now proves its run is gone; it is kept until the
      // directory is removed, so that no other run removes it meanwhile.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
      ::close(fd);
    }
    ::closedir(directory);
  }
  // Made under another name and locked before it gets its own, so that no
  // other run ever sees it unlocked.
  std::string pattern = cacheDir + "/.new-" + std::string(kStagingPrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail(pathErrorText("mkdir", pattern, errno));
  std::string path = cacheDir + "/" + std::string(kStagingPrefix) + pattern.substr(pattern.size() - 6);
  int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(pattern.c_str(), path.c_str()) != 0) {
    int code = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(pattern.c_str());
    return fail(pathErrorText("mkdir", path, code));
  }
  return std::unique_ptr<StagingArea>(new StagingArea(path, fd));
}

StagingArea::~StagingArea() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  ::close(fd_);
}

}  // namespace quorvane
