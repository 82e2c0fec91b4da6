// libyaml's parser events of a text, one at a time, with their positions in
// bytes: for a reader that needs a few fields of a large document without
// building it.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <string_view>

#include "support/error.h"

namespace quorvane {

class YamlEvents {
 public:
  // Reads `text`, which must outlive this reader.
  explicit YamlEvents(std::string_view text);
  YamlEvents(const YamlEvents&) = delete;
  YamlEvents& operator=(const YamlEvents&) = delete;
  ~YamlEvents();

  // The next event, valid until the next call. Errors: "yaml: line N:
  // PROBLEM" for text that is not YAML (the parser's problem text; "yaml:
  // PROBLEM" when no line is known, as for bytes that are not UTF-8).
  [[nodiscard]] Result<const yaml_event_t*> next();

  // The byte offset in the text of a mark of the events (libyaml counts
  // characters, after a byte order mark; the text may be UTF-8 or, after its
  // mark, UTF-16). Marks are asked for in order: each call walks on from
  // the one before.
  std::size_t offset(const yaml_mark_t& mark);

  // The start of the line that holds byte `offset`, not before the byte
  // order mark.
  std::size_t lineStart(std::size_t offset) const;

 private:
  unsigned byte(std::size_t at) const;
  unsigned unit(std::size_t at) const;
  std::size_t characterSize() const;

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool loaded_ = false;

  std::string_view text_;
  std::size_t start_ = 0;  // after the byte order mark
  std::size_t byte_ = 0;   // the offset of character `characters_`
  std::size_t characters_ = 0;
  bool utf16_ = false;
  bool bigEndian_ = false;
};

// The text of a scalar event.
std::string_view scalarText(const yaml_event_t& event);

// The anchor of a scalar, sequence start or mapping start event, or nullptr.
const char* anchorOf(const yaml_event_t& event);

// "yaml: line N: PROBLEM" for a problem found at `mark`.
Error yamlErrorAt(const yaml_mark_t& mark, std::string_view problem);

}  // namespace quorvane
