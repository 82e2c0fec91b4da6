/*
 * Runs templates that call the manifest functions and compares the rendered text or the error. A
 * row that should fail has an empty second string and the full message in the third, including
 * line and column, so changing a template's layout there changes the expected position as well.
 * Successful output is HTML-escaped.
 */
#include "world/template_cases.h"

namespace quorvane::tmpl {
namespace {

using testing::Case;

// The manifest functions, including Unicode case rules, Title's word boundaries and invalid UTF-8.
const Case kCases[] = {
    {R"({{.A | Title}} {{"hello wORLD-foo_bar x.y" | Title}} {{"é" | Title}} {{"ǆemal ǆ" | Title}} {{"ﬁx x" | Title}} {{"a\u00a0b c\u2003d" | Title}} {{"é-é_é" | Title}} {{"x1y 2z" | Title}} {{"a'b" | Title}})", R"(A&#43;B Hello WORLD-Foo_bar X.Y É ǅemal ǅ ﬁx X A B C D É-É_é X1y 2z A&#39;B)", R"()"},
    {R"({{"abc" | Replace "" "-"}}|{{"ééé" | Replace "" "|"}}|{{"" | Replace "" "x"}}|{{"aaa" | Replace "aa" "b"}}|{{"abab" | Replace "ab" ""}})", R"(-a-b-c-||é|é|é||x|ba|)", R"()"},
    {R"({{"ΑΒΓ İ" | ToLower}} {{"ǳ ß ı ÿ" | ToUpper}} {{"MiXeD" | ToLower}} {{"mixed é" | ToUpper}})", R"(αβγ i Ǳ ß I Ÿ mixed MIXED É)", R"()"},
    {R"({{"\xff\xfeab" | ToUpper}}|{{"\xffab" | Title}}|{{"\xffab" | ToLower}})", R"(��AB|�ab|�ab)", R"()"},
    {R"({{TrimPrefix "v" "v1.0"}} {{TrimSuffix ".0" "v1.0"}} {{TrimPrefix "x" "v1.0"}} {{"vv1" | TrimPrefix "v"}} {{TrimPrefix "" "a"}} {{TrimSuffix "a" "a"}})", R"(1.0 v1 v1.0 v1 a )", R"()"},
    {R"({{.MISSING | TrimPrefix "v"}})", R"()", R"(template: config:1:13: executing "config" at <TrimPrefix>: wrong number of args for TrimPrefix: want 2 got 1)"},
    {R"({{TrimPrefix "v" .MISSING}})", R"()", R"(template: config:1:17: executing "config" at <.MISSING>: invalid value; expected string)"},
};

// Both argument styles are covered: TrimPrefix "v" "v1.0" passes the text directly, while "vv1" |
// TrimPrefix "v" pipes it in as the last argument.
TEST(FunctionsTable, MatchesReference) {
  for (const Case& c : kCases) testing::runCase(c);
}

}  // namespace
}  // namespace quorvane::tmpl
