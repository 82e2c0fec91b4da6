// Writing JSON text: strings escaped so that any bytes make a valid document,
// and objects written member by member in the order the caller gives. The
// plan document and the event stream write through it, so both escape alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Appends `text` as a JSON string, quotes included: the quote, the backslash
// and the control characters (U+0000 to U+001F and U+007F) escaped ("\n",
// "\t", "\u0001"...), every other well-formed UTF-8 sequence as it is, and
// each byte that is not part of one as U+FFFD, so the result is always valid
// JSON whatever `text` holds.
void appendJsonString(std::string& out, std::string_view text);

// One JSON object appended to `out`: "{" when it is made, "}" when it goes,
// and in between its members as `"KEY": VALUE`, separated by ", ", in the
// order of the calls. Keys are escaped as strings; a key given twice is
// written twice. `key` writes only `"KEY": ` for a value the caller appends
// itself (a nested object or list).
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  ~JsonObject() { out_ += '}'; }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  JsonObject& key(std::string_view name);
  JsonObject& text(std::string_view name, std::string_view value);
  // The text, or null when there is none.
  JsonObject& textOrNull(std::string_view name, const std::optional<std::string>& value);
  JsonObject& boolean(std::string_view name, bool value);
  // The boolean, or null when there is none.
  JsonObject& booleanOrNull(std::string_view name, std::optional<bool> value);
  JsonObject& number(std::string_view name, long long value);
  JsonObject& null(std::string_view name);
  // A list of strings on one line: ["a", "b"], [] when empty.
  JsonObject& texts(std::string_view name, const std::vector<std::string>& values);

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace quorvane
