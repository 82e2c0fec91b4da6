/*
 * Pulls events from libyaml one at a time and turns its character marks into byte offsets of the
 * input. The constructor settles the encoding from the leading bytes, and offset and lineStart
 * measure characters by that choice. One event is held at a time and freed before the next is
 * parsed, and the cursor behind offset moves only forward, so callers must finish with an event
 * before next and ask for marks in text order.
 */
#include "kube/yaml_events.h"

#include <algorithm>
#include <string>

namespace quorvane {

YamlEvents::YamlEvents(std::string_view text) : text_(text) {
  yaml_parser_initialize(&parser_);
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  // The encoding as libyaml tells it: a UTF-16 byte order mark, else UTF-8
  // with or without its mark.
  if (text.starts_with("\xEF\xBB\xBF")) {
    byte_ = 3;
  } else if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    utf16_ = true;
    bigEndian_ = text[0] == '\xFE';
    byte_ = 2;
  }
  start_ = byte_;
}

YamlEvents::~YamlEvents() {
  if (loaded_) yaml_event_delete(&event_);
  yaml_parser_delete(&parser_);
}

Result<const yaml_event_t*> YamlEvents::next() {
  if (loaded_) yaml_event_delete(&event_);
  // After a failed parse there is no event to free, and the old one is already gone; a false
  // loaded_ keeps the destructor from deleting it again.
  loaded_ = yaml_parser_parse(&parser_, &event_) != 0;
  if (loaded_) return &event_;
  std::string message = "yaml: ";
  if (parser_.problem_mark.line > 0 || parser_.error == YAML_SCANNER_ERROR ||
      parser_.error == YAML_PARSER_ERROR) {
    message += "line " + std::to_string(parser_.problem_mark.line + 1) + ": ";
  }
  message += parser_.problem ? parser_.problem : "unknown problem parsing YAML content";
  return fail(std::move(message));
}

std::size_t YamlEvents::offset(const yaml_mark_t& mark) {
  while (characters_ < mark.index && byte_ < text_.size()) {
    byte_ += characterSize();
    ++characters_;
  }
  // A last character that is cut short can carry byte_ past the end of the text.
  return std::min(byte_, text_.size());
}

std::size_t YamlEvents::lineStart(std::size_t offset) const {
  // UTF-16 is compared by whole units, because a single byte 0x0A may be half of another
  // character, as in U+0A0A.
  const std::size_t width = utf16_ ? 2 : 1;
  auto isBreak = [&](std::size_t at) {
    unsigned character = utf16_ ? unit(at) : byte(at);
    return character == '\n' || character == '\r';
  };
  while (offset >= start_ + width && !isBreak(offset - width)) offset -= width;
  return offset;
}

unsigned YamlEvents::byte(std::size_t at) const {
  return at < text_.size() ? static_cast<unsigned char>(text_[at]) : 0u;
}

// The UTF-16 code unit at byte `at`.
unsigned YamlEvents::unit(std::size_t at) const {
  return bigEndian_ ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at);
}

// The size of the character at byte_, which the parser has read.
std::size_t YamlEvents::characterSize() const {
  if (utf16_) {
    unsigned first = unit(byte_);
    return first >= 0xD800 && first <= 0xDBFF ? 4 : 2;  // a surrogate pair is one character
  }
  unsigned lead = byte(byte_);
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::string_view scalarText(const yaml_event_t& event) {
  return {reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length};
}

const char* anchorOf(const yaml_event_t& event) {
  // event.data is a union, so the type decides which member may be read.
  const yaml_char_t* anchor = nullptr;
  if (event.type == YAML_SCALAR_EVENT) anchor = event.data.scalar.anchor;
  if (event.type == YAML_SEQUENCE_START_EVENT) anchor = event.data.sequence_start.anchor;
  if (event.type == YAML_MAPPING_START_EVENT) anchor = event.data.mapping_start.anchor;
  return reinterpret_cast<const char*>(anchor);
}

Error yamlErrorAt(const yaml_mark_t& mark, std::string_view problem) {
  return Error{"yaml: line " + std::to_string(mark.line + 1) + ": " + std::string(problem)};
}

}  // namespace quorvane
