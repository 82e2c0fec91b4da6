#include "support/json.h"

#include <cstdio>

#include "support/utf8.h"

namespace quorvane {

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    std::size_t length = 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          // Bytes that are not well-formed UTF-8 are written as U+FFFD, one
          // each, as the decoder takes them.
          length = 0;
          const bool malformed = decodeRune(text, length) == kRuneError && length == 1;
          out += malformed ? std::string_view("\xEF\xBF\xBD") : text.substr(0, length);
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

JsonObject& JsonObject::key(std::string_view name) {
  if (!first_) out_ += ", ";
  first_ = false;
  appendJsonString(out_, name);
  out_ += ": ";
  return *this;
}

JsonObject& JsonObject::text(std::string_view name, std::string_view value) {
  key(name);
  appendJsonString(out_, value);
  return *this;
}

JsonObject& JsonObject::textOrNull(std::string_view name, const std::optional<std::string>& value) {
  return value ? text(name, *value) : null(name);
}

JsonObject& JsonObject::boolean(std::string_view name, bool value) {
  key(name).out_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::booleanOrNull(std::string_view name, std::optional<bool> value) {
  return value ? boolean(name, *value) : null(name);
}

JsonObject& JsonObject::number(std::string_view name, long long value) {
  key(name).out_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::null(std::string_view name) {
  key(name).out_ += "null";
  return *this;
}

JsonObject& JsonObject::texts(std::string_view name, const std::vector<std::string>& values) {
  key(name).out_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ", ";
    appendJsonString(out_, values[i]);
  }
  out_ += ']';
  return *this;
}

}  // namespace quorvane
