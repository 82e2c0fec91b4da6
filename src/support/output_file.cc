#include "support/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/syserror.h"

namespace quorvane {

Result<int> openOutputFile(const std::string& path, OutputMode mode) {
  const int flags = O_WRONLY | O_CLOEXEC | (mode == OutputMode::append ? O_APPEND : O_TRUNC);
  // Either the file is new and gets 0644 exactly, or it exists and keeps its
  // mode. A file removed between the two opens is tried again.
  int code = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      if (::fchmod(fd, 0644) != 0) {
        code = errno;
        ::close(fd);
        return fail(pathErrorText("chmod", path, code));
      }
      return fd;
    }
    code = errno;
    if (code == EINTR) continue;
    if (code != EEXIST) break;
    fd = ::open(path.c_str(), flags);
    if (fd >= 0) return fd;
    code = errno;
    if (code != ENOENT && code != EINTR) break;
  }
  return fail(pathErrorText("open", path, code));
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace quorvane
