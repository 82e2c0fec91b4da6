#include "render.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <random>

#include "support/readfile.h"
#include "support/syserror.h"

namespace quorvane {
namespace {

constexpr int kNameAttempts = 10000;

// Nine zero-padded decimal digits from one sequence shared by the process.
std::string randomDigits() {
  static std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), static_cast<unsigned>(::getpid()),
                       static_cast<unsigned>(std::time(nullptr))};
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<unsigned> digits(0, 999999999);
  char text[16];
  std::snprintf(text, sizeof text, "%09u", digits(generator));
  return text;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// An output buffer over a file descriptor that remembers the first write
// error, so a render that cannot be stored is reported rather than lost.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!flushBuffer()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return flushBuffer() ? 0 : -1; }

 private:
  bool flushBuffer() {
    const char* data = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0 && error_ == 0) {
      ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        break;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0;
  }

  int fd_;
  int error_ = 0;
  char buffer_[65536];
};

struct RenderedFile {
  int fd = -1;
  std::string path;
};

// Creates a new file named `tag` + nine random digits in `directory`, never
// over an existing file or through a symbolic link.
Result<RenderedFile> createRenderedFile(const std::string& directory, const std::string& tag) {
  std::string path;
  int code = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    path = joinPath(directory, tag + randomDigits());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return RenderedFile{fd, path};
    code = errno;
    if (code != EEXIST) break;
  }
  return fail(pathErrorText("open", path, code));
}

// Renders into the file and closes it, whatever the outcome.
Result<void> renderInto(const tmpl::Template& manifest, RenderedFile& file,
                        const tmpl::Variables& variables) {
  DescriptorBuffer buffer(file.fd);
  std::ostream out(&buffer);
  auto rendered = manifest.execute(out, variables);
  out.flush();
  ::close(file.fd);
  file.fd = -1;
  if (!rendered) return std::unexpected(rendered.error());
  if (buffer.error() != 0) return fail(pathErrorText("write", file.path, buffer.error()));
  return {};
}

}  // namespace

Result<std::string> renderManifest(const std::string& baseDir, const std::string& path,
                                   const std::string& tag, tmpl::Variables& variables) {
  auto text = readFile(path);
  if (!text) return fail("Failed to read file " + path + ": " + text.error().message);
  auto manifest = tmpl::Template::parse("config", *text, tmpl::manifestFunctions());
  if (!manifest) return fail("Failed to create template: " + manifest.error().message);
  auto file = createRenderedFile(baseDir, tag);
  if (!file) return fail("Failed to create temp file: " + file.error().message);
  variables.insert_or_assign("TAG", tag);
  auto rendered = renderInto(*manifest, *file, variables);
  if (!rendered) return fail("Failed to render template: " + rendered.error().message);
  return file->path;
}

Result<std::string> writeRenderedText(const std::string& baseDir, const std::string& tag,
                                      std::string_view text) {
  auto file = createRenderedFile(baseDir, tag);
  if (!file) return std::unexpected(file.error());
  DescriptorBuffer buffer(file->fd);
  buffer.sputn(text.data(), static_cast<std::streamsize>(text.size()));
  buffer.pubsync();
  ::close(file->fd);
  if (buffer.error() != 0) return fail(pathErrorText("write", file->path, buffer.error()));
  return file->path;
}

}  // namespace quorvane
