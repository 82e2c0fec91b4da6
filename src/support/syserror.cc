#include "support/syserror.h"

#include <cctype>
#include <cstring>

namespace quorvane {

std::string errnoText(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  std::string text = ::strerror_r(code, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string pathErrorText(std::string_view operation, std::string_view path, int code) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(code);
  return text;
}

}  // namespace quorvane
