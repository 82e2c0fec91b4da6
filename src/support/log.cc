#include "support/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <string>

namespace quorvane {
namespace {

// Writes the parts one after the other with as few writes as the system
// takes (one, unless it takes part of them), without joining them first: a
// long message is not copied.
void writeAll(std::array<std::string_view, 3> parts) {
  std::array<iovec, 3> vectors{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    vectors[i] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
  }
  iovec* next = vectors.data();
  int count = static_cast<int>(vectors.size());
  while (count > 0) {
    ssize_t written = ::writev(STDERR_FILENO, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

}  // namespace

std::string formatLogTime(std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  char buffer[32];
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buffer, length);
}

void logLine(std::string_view message) {
  const std::string time = formatLogTime(std::time(nullptr)) + " ";
  // A message that already ends its line (a file's content, say) gets no
  // second, undated empty line.
  writeAll({time, message, message.ends_with('\n') ? std::string_view() : std::string_view("\n")});
}

void logLine(std::initializer_list<std::string_view> operands) {
  std::string message;
  bool first = true;
  for (std::string_view operand : operands) {
    if (!first) message.push_back(' ');
    message.append(operand);
    first = false;
  }
  logLine(message);
}

}  // namespace quorvane
