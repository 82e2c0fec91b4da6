/*
 * Takes a child's standard output into a memory file that stays mapped between runs, or into a
 * string when no memory file can be made. Each run calls descriptor() before the child starts and
 * collect() after it ended; only then does text() show the new output. The file never shrinks, so
 * its size says nothing about a run's length.
 */
#include "support/shared_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/syserror.h"

namespace quorvane {
namespace {

// The memory file grows in steps of at least this much, so that a growing
// output is mapped again only now and then.
constexpr std::size_t kGrowth = std::size_t{1} << 20;

}  // namespace

SharedOutput::~SharedOutput() {
  if (map_ != nullptr) ::munmap(map_, mapped_);
  if (fd_ >= 0) ::close(fd_);
}

std::string_view SharedOutput::text() const {
  if (viaPipe_) return pipe_;
  return map_ == nullptr ? std::string_view() : std::string_view(map_, size_);
}

int SharedOutputRun::descriptor() {
  SharedOutput& out = output_;
  if (out.fd_ == -2) {
    out.fd_ = ::memfd_create("output", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (out.fd_ >= 0) ::fcntl(out.fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL);
  }
  out.viaPipe_ = out.fd_ < 0;
  out.size_ = 0;
  out.pipe_.clear();
  if (out.fd_ >= 0 && ::lseek(out.fd_, 0, SEEK_SET) != 0) return -1;
  return out.fd_;
}

std::string& SharedOutputRun::pipeSink() { return output_.pipe_; }

Result<void> SharedOutputRun::collect(const std::string& program) {
  SharedOutput& out = output_;
  const std::string exhausted = "not enough memory to hold the output of " + program;
  if (out.viaPipe_) {
    // Room for the padding, which the reader may read but not rely on.
    try {
      out.pipe_.reserve(out.pipe_.size() + kOutputPadding);
    } catch (const std::bad_alloc&) {
      std::string().swap(out.pipe_);
      return fail(exhausted);
    }
    return {};
  }
  // The child's descriptor shares this file offset, so its position is the length of this run's
  // text, even when an earlier run left a longer file.
  off_t written = ::lseek(out.fd_, 0, SEEK_CUR);
  struct stat info{};
  if (written < 0 || ::fstat(out.fd_, &info) != 0) return fail(exhausted);
  const std::size_t size = static_cast<std::size_t>(written);
  const std::size_t needed = size + kOutputPadding;
  std::size_t fileSize = static_cast<std::size_t>(info.st_size);
  if (fileSize < needed) {
    // For example, 3000003 bytes in a new file need 3000067, so it grows to 6000006, the doubled
    // size.
    fileSize = std::max(needed + kGrowth, fileSize * 2);
    if (::ftruncate(out.fd_, static_cast<off_t>(fileSize)) != 0) {
      if (errno == ENOMEM || errno == ENOSPC || errno == EFBIG) return fail(exhausted);
      return fail("ftruncate: " + errnoText(errno));
    }
  }
  if (out.mapped_ < needed) {
    if (out.map_ != nullptr) ::munmap(out.map_, out.mapped_);
    // Cleared before mmap, so that after a failure the destructor does not unmap the old range
    // again.
    out.map_ = nullptr;
    out.mapped_ = 0;
    void* mapped = ::mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, out.fd_, 0);
    if (mapped == MAP_FAILED) return fail(exhausted);
    out.map_ = static_cast<char*>(mapped);
    out.mapped_ = fileSize;
  }
  // Overwrites what a longer earlier run left behind the text.
  std::memset(out.map_ + size, 0, kOutputPadding);
  out.size_ = size;
  return {};
}

}  // namespace quorvane
