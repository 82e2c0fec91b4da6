/*
 * Compares the Markdown helpers' output byte for byte: tables of cases for escaped text and code
 * spans, single calls for fences and verbatim text.
 */
#include "report/markdown.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

struct Case {
  std::string text;
  std::string expected;
};

TEST(MarkdownText, EscapesWhatWouldFormatAndBreaksLinesAsHtml) {
  // The pair C3 A9 is well-formed and passes whole; a lone FF becomes one U+FFFD.
  const std::vector<Case> cases = {
      {"container api: CrashLoopBackOff, exit code 1", "container api: CrashLoopBackOff, exit code 1"},
      {"*bold* _em_ `code` ~~gone~~", "\\*bold\\* \\_em\\_ \\`code\\` \\~\\~gone\\~\\~"},
      {"[link](http://x) <b>&amp;", "\\[link\\](http://x) \\<b\\>\\&amp;"},
      {"a | b \\ c $x$", "a \\| b \\\\ c \\$x\\$"},
      {"one\ntwo\r\nthree\rfour", "one<br>two<br>three<br>four"},
      {"tab\tbell\x07", "tab\tbell\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownText(c.text), c.expected) << c.text;
}

TEST(MarkdownCode, FencesOutlastTheTextsBackticks) {
  // The longest run in ``x`` is 2, so the fence is 3, and the spaces keep its own backticks from
  // lengthening that fence.
  const std::vector<Case> cases = {
      {"Deployment.v1.apps/web", "`Deployment.v1.apps/web`"},
      {"a*b_c", "`a*b_c`"},
      {"say `hi`", "`` say `hi` ``"},
      {"``x``", "``` ``x`` ```"},
      {" padded ", "`  padded  `"},
      {"   ", "`   `"},
      {"line\nbreak\r\nhere", "`line break here`"},
      {"a|b", "`a|b`"},
      {"\xFF", "`\xEF\xBF\xBD`"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownCode(c.text), c.expected) << c.text;
  // In a table cell the row is split before the span is read.
  EXPECT_EQ(markdownCode("a|b|c", MarkdownPlace::tableCell), "`a\\|b\\|c`");
}

TEST(MarkdownCodeBlock, FenceAndVerbatimText) {
  EXPECT_EQ(markdownFence("Rollout failed: Deployment.v1.apps/web"), "```");
  // Runs are not added up: the longest of 3 and 4 gives a fence of 5.
  EXPECT_EQ(markdownFence("a ``` b ```` c"), "`````");
  // 0x01 and the lead byte 0xC3 with nothing after it give one U+FFFD each.
  EXPECT_EQ(markdownVerbatim("a\r\nb\rc\n*d* <e>\tf\x01\xC3"), "a\nb\nc\n*d* <e>\tf\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quorvane
