/*
 * Runs short YAML texts through YamlEvents and checks where their scalars begin, in bytes, and how
 * errors name their line. scalarsOf calls the reader in the order it needs: next, then offset for
 * the start mark, then lineStart, before the next event replaces this one.
 */
#include "kube/yaml_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

// `text` as UTF-16 with its byte order mark.
std::string utf16(std::u32string_view text, bool bigEndian) {
  std::string encoded = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  auto unit = [&](char32_t value) {
    char high = static_cast<char>(value >> 8), low = static_cast<char>(value & 0xFF);
    encoded += bigEndian ? std::string{high, low} : std::string{low, high};
  };
  for (char32_t c : text) {
    if (c > 0xFFFF) {
      // For U+1F600 the remainder is 0xF600: its upper bits, 0x3D, give 0xD83D and its lower ten,
      // 0x200, give 0xDE00.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return encoded;
}

struct Scalar {
  std::string value;
  std::size_t begin;
  std::size_t lineStart;
};

std::vector<Scalar> scalarsOf(std::string_view text) {
  YamlEvents events(text);
  std::vector<Scalar> scalars;
  while (true) {
    auto event = events.next();
    if (!event) {
      // Records the failure without leaving the function, which an ASSERT could not do here
      // because the function returns a value.
      ADD_FAILURE() << event.error().message;
      return scalars;
    }
    if ((*event)->type == YAML_STREAM_END_EVENT) return scalars;
    if ((*event)->type != YAML_SCALAR_EVENT) continue;
    std::size_t begin = events.offset((*event)->start_mark);
    scalars.push_back({std::string(scalarText(**event)), begin, events.lineStart(begin)});
  }
}

TEST(YamlEvents, MarksBecomeByteOffsetsInEveryEncoding) {
  struct OffsetCase {
    const char* name;
    std::string text;
    std::vector<Scalar> scalars;
  };
  // In the first case y is character 10 but byte 14: the two-byte character adds one and the
  // four-byte character three. In the big-endian case both bytes of U+0A0A equal a line feed, yet
  // z's line must start at 10, after the real one.
  const OffsetCase cases[] = {
      {"two-byte and four-byte characters",
       "caf\xC3\xA9: \xF0\x9F\x98\x80 x\ny: z\n",
       {{"caf\xC3\xA9", 0, 0}, {"\xF0\x9F\x98\x80 x", 7, 0}, {"y", 14, 14}, {"z", 17, 14}}},
      {"CRLF line ends", "a: b\r\n  c\r\nd: e\r\n",
       {{"a", 0, 0}, {"b c", 3, 0}, {"d", 11, 11}, {"e", 14, 11}}},
      {"a UTF-8 byte order mark", "\xEF\xBB\xBF  k: v\n", {{"k", 5, 3}, {"v", 8, 3}}},
      {"UTF-16, little-endian", utf16(U"k: \U0001F600\nx: y\n", false),
       {{"k", 2, 2}, {"\xF0\x9F\x98\x80", 8, 2}, {"x", 14, 14}, {"y", 20, 14}}},
      {"UTF-16, big-endian", utf16(U"- \u0A0A\n- z\n", true),
       {{"\xE0\xA8\x8A", 6, 2}, {"z", 14, 10}}},
  };
  for (const OffsetCase& c : cases) {
    std::vector<Scalar> scalars = scalarsOf(c.text);
    ASSERT_EQ(scalars.size(), c.scalars.size()) << c.name;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
      EXPECT_EQ(scalars[i].value, c.scalars[i].value) << c.name << " #" << i;
      EXPECT_EQ(scalars[i].begin, c.scalars[i].begin) << c.name << " #" << i;
      EXPECT_EQ(scalars[i].lineStart, c.scalars[i].lineStart) << c.name << " #" << i;
    }
  }
}

TEST(YamlEvents, TextThatIsNotYamlIsAnErrorWithItsLineWhenOneIsKnown) {
  struct ErrorCase {
    std::string text;
    std::string message;
  };
  const ErrorCase cases[] = {
      {"a: [b\nc: d\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a: \xC3\n", "yaml: invalid trailing UTF-8 octet"},
  };
  for (const ErrorCase& c : cases) {
    YamlEvents events(c.text);
    Result<const yaml_event_t*> event;
    // Stops at an error or at the end of the stream, so text that parses to its end fails the
    // assertion below and does not loop on.
    do {
      event = events.next();
    } while (event && (*event)->type != YAML_STREAM_END_EVENT);
    ASSERT_FALSE(event.has_value()) << c.text;
    EXPECT_EQ(event.error().message, c.message);
  }
  yaml_mark_t mark{};
  mark.line = 6;
  EXPECT_EQ(yamlErrorAt(mark, "found undefined alias").message,
            "yaml: line 7: found undefined alias");
}

}  // namespace
}  // namespace quorvane
