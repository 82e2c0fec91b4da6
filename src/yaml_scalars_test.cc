#include "yaml_scalars.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

// Each text with the tag the reader resolves it to, plain, and whether the
// writer quotes it. The writer quotes everything the reader resolves to
// anything but text, and more (other readers' forms).
TEST(YamlScalars, TheReaderAndTheWriterAgreeOnWhatIsNotText) {
  struct Case {
    std::string text;
    const char* tag;
    bool quoted;
  };
  const Case cases[] = {
      {"", "!!null", true},
      {"~", "!!null", true},
      {"Null", "!!null", true},
      {"nULL", "!!str", false},
      {"yes", "!!bool", true},
      {"OFF", "!!bool", true},
      {"oN", "!!str", false},
      {"-.Inf", "!!float", true},
      {".NaN", "!!float", true},
      {"-.nan", "!!str", false},
      {"<<", "!!merge", true},
      {"=", "!!str", true},            // YAML 1.1's value key
      {"42", "!!int", true},
      {"-0x1F", "!!int", true},
      {"0o17", "!!int", true},
      {"0b1_01", "!!int", true},
      {"017", "!!int", true},
      {"09", "!!float", true},         // not octal, but a float's digits
      {"18446744073709551615", "!!int", true},
      {"-9223372036854775809", "!!float", true},
      {"1_000.5", "!!float", true},
      {"1e3", "!!float", true},
      {"1e999", "!!str", true},        // out of range for the reader, a number elsewhere
      {"1:30", "!!str", true},         // a YAML 1.1 sexagesimal
      {"1.2.3", "!!str", true},        // a YAML 1.1 float pattern matches it
      {"2024-01-31", "!!timestamp", true},
      {"2024-1-31", "!!timestamp", false},
      {"2024-01-31T10:00:00Z", "!!timestamp", true},
      {"v1.2", "!!str", false},
      {"0x", "!!str", false},
      {"+", "!!str", false},
      {"main", "!!str", false},
      {"refs/tags/v1", "!!str", false},
      {"d7608412bed31636ff9960c8d03db45ee557cc95", "!!str", false},
      {"1234567", "!!int", true},      // an abbreviated hash of digits only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolvePlainTag(c.text), c.tag) << '"' << c.text << '"';
    EXPECT_EQ(mustBeQuoted(c.text), c.quoted) << '"' << c.text << '"';
  }
  for (const char* null : {"", "~", "null", "Null", "NULL"}) EXPECT_TRUE(isYamlNullForm(null)) << null;
  for (const char* text : {"nil", "None", "\"\"", " "}) EXPECT_FALSE(isYamlNullForm(text)) << text;
}

}  // namespace
}  // namespace quorvane
