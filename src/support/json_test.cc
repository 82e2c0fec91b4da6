#include "support/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

namespace quorvane {
namespace {

using ::testing::ElementsAre;

struct StringCase {
  std::string text;
  std::string written;  // between the quotes
  std::string parsed;   // what a JSON reader gets back
};

TEST(JsonString, AnyBytesMakeAStringThatReadsBack) {
  const std::vector<StringCase> cases = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"say \"hi\"\\", "say \\\"hi\\\"\\\\", "say \"hi\"\\"},
      {"a\nb\r\tc\b\f", "a\\nb\\r\\tc\\b\\f", "a\nb\r\tc\b\f"},
      {std::string("nul\0bell\x07"
                   "del\x7F",
                   13),
       "nul\\u0000bell\\u0007del\\u007f",
       std::string("nul\0bell\x07"
                   "del\x7F",
                   13)},
      // Well-formed UTF-8 passes as it is, of every length.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x80"},
      // A stray continuation byte, a cut sequence, an overlong form and a
      // surrogate: one U+FFFD per byte the decoder refuses.
      {"a\x80z", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  simdjson::dom::parser parser;
  for (const StringCase& c : cases) {
    std::string out;
    appendJsonString(out, c.text);
    EXPECT_EQ(out, "\"" + c.written + "\"") << c.text;
    std::string_view parsed;
    ASSERT_EQ(parser.parse(out).get_string().get(parsed), simdjson::SUCCESS) << out;
    EXPECT_EQ(parsed, c.parsed);
  }
}

TEST(JsonObject, MembersInCallOrderWithNullsListsAndNumbers) {
  std::string out;
  {
    JsonObject object(out);
    object.text("name", "web")
        .textOrNull("from", std::nullopt)
        .textOrNull("to", std::optional<std::string>("abc"))
        .boolean("ok", true)
        .booleanOrNull("changed", std::nullopt)
        .booleanOrNull("moved", false)
        .number("wave", -2)
        .texts("lines", {"a \"b\"", "c"})
        .texts("none", {})
        .null("error")
        .key("nested");
    JsonObject(out).number("n", 1);
    object.text("key \"quoted\"", "");
  }
  EXPECT_EQ(out,
            "{\"name\": \"web\", \"from\": null, \"to\": \"abc\", \"ok\": true, \"changed\": null, "
            "\"moved\": false, \"wave\": -2, \"lines\": [\"a \\\"b\\\"\", \"c\"], \"none\": [], "
            "\"error\": null, \"nested\": {\"n\": 1}, \"key \\\"quoted\\\"\": \"\"}");
  simdjson::dom::parser parser;
  simdjson::dom::object parsed;
  ASSERT_EQ(parser.parse(out).get_object().get(parsed), simdjson::SUCCESS);
  std::vector<std::string_view> keys;
  for (auto field : parsed) keys.push_back(field.key);
  EXPECT_THAT(keys, ElementsAre("name", "from", "to", "ok", "changed", "moved", "wave", "lines", "none",
                                "error", "nested", "key \"quoted\""));
}

}  // namespace
}  // namespace quorvane
