/*
 * Puts a local timestamp before a message and sends the line to standard error. The list form of
 * logLine joins its operands and passes the result to the other form, which builds the whole line
 * in memory before writeAll sends it.
 */
#include "support/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace quorvane {
namespace {

void writeAll(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      // An interrupted write sent nothing, so the same bytes are tried again; any other failure
      // drops the rest of the line without a report.
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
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
  std::string line = formatLogTime(std::time(nullptr)) + " ";
  line.append(message);
  // A message that already ends its line (a file's content, say) gets no
  // second, undated empty line.
  if (!message.ends_with('\n')) line.push_back('\n');
  writeAll(line);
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
