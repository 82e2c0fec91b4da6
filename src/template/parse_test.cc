#include "world/template_cases.h"

namespace quorvane::tmpl {
namespace {

using testing::Case;

// Lexing and parsing: trim markers, comments, literals, and the parse errors with their line numbers.
const Case kCases[] = {
    {"{{- .A -}}  x  {{- .N }} {{ .E -}}\n   y", R"(a&#43;bx42 y)", R"()"},
    {R"({{/* comment */}}a{{- /* c2 */ -}}  b)", R"(ab)", R"()"},
    {R"({{- /* c */ -}})", R"()", R"()"},
    {R"({{ -3}}{{- 3}}{{3 -}} x)", R"(-333x)", R"()"},
    {R"({{'a'}} {{'\n'}} {{0x1F}} {{1e3}} {{-5}} {{+3}} {{1_000}} {{0o17}} {{0b101}} {{.5}} {{1.}} {{017}})", R"(97 10 31 1000 -5 3 1000 15 5 0.5 1 15)", R"()"},
    {R"({{"\u00e9\x41\101"}} {{`raw\n`}} {{true}} {{false}})", R"(éAA raw\n true false)", R"()"},
    {R"({{(.A)}} {{(.).A}} {{$.A}} {{(index . "A")}} {{ .A | printf "%s-%s" "x" }})", R"(a&#43;b a&#43;b a&#43;b a&#43;b x-a&#43;b)", R"()"},
    {R"({{/* unclosed)", R"()", R"(template: config:1: unclosed comment)"},
    {R"({{/* a */ x}})", R"()", R"(template: config:1: comment ends before closing delimiter)"},
    {R"({{.A)", R"()", R"(template: config:1: unclosed action)"},
    {R"({{.A})", R"()", R"(template: config:1: bad character U+007D '}')"},
    {R"({{"unterminated}})", R"()", R"(template: config:1: unterminated quoted string)"},
    {R"({{`unterminated}})", R"()", R"(template: config:1: unterminated raw quoted string)"},
    {R"({{'ab'}})", R"()", R"(template: config:1: malformed character constant: 'ab')"},
    {R"({{@}})", R"()", R"(template: config:1: unexpected "@" in command)"},
    {R"({{1x}})", R"()", R"(template: config:1: bad number syntax: "1x")"},
    {R"({{nosuch 1}})", R"()", R"(template: config:1: function "nosuch" not defined)"},
    {R"({{.A | nosuch}})", R"()", R"(template: config:1: function "nosuch" not defined)"},
    {"line1\n{{if}}", R"()", R"(template: config:2: missing value for if)"},
    {R"({{if .A}}x)", R"()", R"(template: config:1: unexpected EOF)"},
    {R"({{end}})", R"()", R"(template: config:1: unexpected {{end}})"},
    {R"({{else}})", R"()", R"(template: config:1: unexpected {{else}})"},
    {R"({{if .A}}{{else}}{{else}}{{end}})", R"()", R"(template: config:1: expected end; found {{else}})"},
    {R"({{range $a, $b, $c := .}}{{end}})", R"()", R"(template: config:1: too many declarations in range)"},
    {R"({{$x, $y := 1}})", R"()", R"(template: config:1: too many declarations in command)"},
    {R"({{$y}})", R"()", R"(template: config:1: undefined variable "$y")"},
    {R"({{break}})", R"()", R"(template: config:1: {{break}} outside {{range}})"},
    {R"({{continue}})", R"()", R"(template: config:1: {{continue}} outside {{range}})"},
    {R"({{(1).x}})", R"()", R"(template: config:1:3: executing "config" at <1>: can't evaluate field x in type int)"},
    {R"({{1 | 2}})", R"()", R"(template: config:1: non executable command in pipeline stage 2)"},
    {R"({{.A | "x"}})", R"()", R"(template: config:1: non executable command in pipeline stage 2)"},
    {R"({{template .A}})", R"()", R"(template: config:1: unexpected ".A" in template clause)"},
    {R"({{define "a"}}1{{end}}{{define "a"}}2{{end}})", R"()", R"(template: config:1: template: multiple definition of template "a")"},
    {R"({{define "a"}}{{end}}{{define "a"}}2{{end}}{{template "a"}})", R"(2)", R"()"},
    {R"({{define "config"}}inner{{end}})", R"(inner)", R"()"},
    {R"({{define "config"}}inner{{end}}outer)", R"()", R"(template: config:1: template: multiple definition of template "config")"},
    {R"({{define "x"}}{{else}}{{end}})", R"()", R"(template: config:1: unexpected {{else}} in define clause)"},
    {R"({{.A}}{{(}})", R"()", R"(template: config:1: unclosed left paren)"},
    {R"({{)}})", R"()", "template: config:1: unexpected \")\" in command"},
    {R"({{:}})", R"()", R"(template: config:1: expected :=)"},
    {R"({{99999999999999999999}})", R"()", R"(template: config:1: integer overflow: "99999999999999999999")"},
    {R"({{$x := 1}}{{$x = 2}}{{$x}})", R"(2)", R"()"},
    {R"({{10000000000000000000}})", R"()", R"(template: config:1:2: executing "config" at <10000000000000000000>: 10000000000000000000 overflows int)"},
    {R"({{-99999999999999999999}})", R"()", R"(template: config:1: integer overflow: "-99999999999999999999")"},
    {R"({{0xFFFFFFFFFFFFFFFFFF}})", R"()", R"(template: config:1: illegal number syntax: "0xFFFFFFFFFFFFFFFFFF")"},
    {R"({{print 10000000000000000000}})", R"()", R"(template: config:1:8: executing "config" at <10000000000000000000>: 10000000000000000000 overflows int)"},
    {R"({{-9223372036854775808}})", R"(-9223372036854775808)", R"()"},
    {R"({{if 99999999999999999999}}y{{end}})", R"()", R"(template: config:1: integer overflow: "99999999999999999999")"},
    {"a\nb\n{{.A\nc", R"()", R"(template: config:4: function "c" not defined)"},
    {"a\n{{/* x\ny", R"()", R"(template: config:2: unclosed comment)"},
    {"a\n{{\"x\ny\"}}", R"()", R"(template: config:2: unterminated quoted string)"},
    {"a\n{{if .A}}\nb", R"()", R"(template: config:3: unexpected EOF)"},
    {"a\n{{range .A}}\nb\n{{else}}\n{{else}}\n{{end}}", R"()", R"(template: config:5: expected end; found {{else}})"},
    {"{{define \"x\"}}\na\n{{end}}\n{{define \"x\"}}\nb\n{{end}}", R"()", R"(template: config:6: template: multiple definition of template "x")"},
    {R"({{template "a" | x}})", R"()", R"(template: config:1: unexpected "|" in template clause)"},
    {R"({{with $x := 1 | printf "%d"}}{{$x}}{{end}})", R"(1)", R"()"},
    {R"({{$x := 1}}{{$x := 2}}{{$x}})", R"(2)", R"()"},
    {R"({{range $k, $v := .}}{{end}}{{$k}})", R"()", R"(template: config:1: undefined variable "$k")"},
    {R"({{if $x := .A}}{{$x}}{{else}}{{$x}}{{end}})", R"(a&#43;b)", R"()"},
    {R"({{.A | printf "%s" | len}})", R"(3)", R"()"},
    {R"({{.}} {{ . }} {{- . -}})", R"(map[A:a&#43;b E: F:x N:42 Q:say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;] map[A:a&#43;b E: F:x N:42 Q:say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;]map[A:a&#43;b E: F:x N:42 Q:say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;])", R"()"},
    {"a{{- \n.A\n-}}\nb", R"(aa&#43;bb)", R"()"},
    {R"({{.A -}}{{- .N}})", R"(a&#43;b42)", R"()"},
    {R"({{"\z"}})", R"()", R"(template: config:1: invalid syntax)"},
    {R"({{'\z'}})", R"()", R"(template: config:1: invalid syntax)"},
    {R"({{ .A. }})", R"()", R"(template: config:1: unexpected <.> in operand)"},
    {R"({{.A.}})", R"()", R"(template: config:1: unexpected <.> in operand)"},
    {R"({{$}} {{$.}})", R"()", R"(template: config:1: unexpected <.> in operand)"},
    {R"({{$x:=.A}}{{$x}})", R"(a&#43;b)", R"()"},
    {R"({{$x :=.A}}{{$x}})", R"(a&#43;b)", R"()"},
    {R"({{if .A}}{{$x := 1}}{{end}}{{$x}})", R"()", R"(template: config:1: undefined variable "$x")"},
    {R"({{template "t" .A}}{{define "t"}}{{.}}{{define "u"}}{{end}}{{end}})", R"()", R"(template: config:1: unexpected <define> in command)"},
    {R"({{block "b"}}{{end}})", R"()", R"(template: config:1: missing value for block clause)"},
    {R"({{range $i, $e := .A}}{{end}})", R"()", R"(template: config:1:18: executing "config" at <.A>: range can't iterate over a+b)"},
    {R"({{index}})", R"()", R"(template: config:1:2: executing "config" at <index>: wrong number of args for index: want at least 1 got 0)"},
    {R"({{printf}})", R"()", R"(template: config:1:2: executing "config" at <printf>: wrong number of args for printf: want at least 1 got 0)"},
    {R"({{slice .A -1}})", R"()", R"(template: config:1:2: executing "config" at <slice .A -1>: error calling slice: index out of range: -1)"},
    {R"({{index .A -1}})", R"()", R"(template: config:1:2: executing "config" at <index .A -1>: error calling index: index out of range: -1)"},
    {R"({{index "" 0}})", R"()", R"(template: config:1:2: executing "config" at <index "" 0>: error calling index: reflect: string index out of range)"},
    {R"({{slice "" 0 0}}|{{slice .A 3}}|{{slice .A 3 3}})", R"(||)", R"()"},
    {R"({{html}}{{js}}{{urlquery}}x)", R"(x)", R"()"},
    {R"({{1_000}} {{0x_1F}} {{0_7}} {{1_0.5_5}} {{0x1p-2}})", R"(1000 31 7 10.55 0.25)", R"()"},
    {R"({{1__0}})", R"()", R"(template: config:1: illegal number syntax: "1__0")"},
    {R"({{1_}})", R"()", R"(template: config:1: illegal number syntax: "1_")"},
    {R"({{''}})", R"()", R"(template: config:1: invalid syntax)"},
    {R"({{1.5e_3}})", R"()", R"(template: config:1: illegal number syntax: "1.5e_3")"},
    {R"({{break js}})", R"()", R"(template: config:1: unexpected "js" in {{break}})"},
    {R"({{--1}})", R"()", R"(template: config:1: bad number syntax: "--1")"},
    {R"({{1.5-}})", R"()", R"(template: config:1: bad number syntax: "1.5-")"},
    {R"({{.})", R"()", R"(template: config:1: bad character U+007D '}')"},
    {R"({{.)", R"()", R"(template: config:1: illegal number syntax: ".")"},
    {"<scri>// {{.\nx", R"()", R"(template: config:2: function "x" not defined)"},
    {R"({{onclick=1}})", R"()", R"(template: config:1: bad character U+003D '=')"},
    {R"({{eq.A}})", R"()", R"(template: config:1:2: executing "config" at <eq>: wrong number of args for eq: want at least 1 got 0)"},
    {R"({{printf "%[1%[1Yd|%[3]d|%[0]d|%[x]d|%5d|%.0s" 5 "abc"}})", R"(%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|    5|)", R"()"},
    {R"({{"0123456789abc" 1}})", R"()", R"(template: config:1:2: executing "config" at <"0123456789abc">: can't give argument to non-function "0123456789abc")"},
    {R"({{"abc" 1}})", R"()", R"(template: config:1:2: executing "config" at <"abc">: can't give argument to non-function "abc")"},
    // Integers that fit no integer type, and floats the float reader rejects.
    {R"({{09}})", R"()", R"(template: config:1: integer overflow: "09")"},
    {R"({{0_8}})", R"()", R"(template: config:1: integer overflow: "0_8")"},
    {R"({{0777777777777777777777777}})", R"()", R"(template: config:1: integer overflow: "0777777777777777777777777")"},
    {R"({{-9223372036854775809}})", R"()", R"(template: config:1: integer overflow: "-9223372036854775809")"},
    {R"({{0x10000000000000000}})", R"()", R"(template: config:1: illegal number syntax: "0x10000000000000000")"},
    {R"({{0x1.8}})", R"()", R"(template: config:1: illegal number syntax: "0x1.8")"},
    {R"({{08.5}} {{0x1.8p1}} {{1_000.5}} {{-.5}})", R"(8.5 3 1000.5 -0.5)", R"()"},
    // Complex constants print as "(re+imi)" and behave as complex128 values.
    {R"({{1i}} {{-1-2i}} {{1+0i}} {{0i}} {{-0i}} {{09i}} {{1_0i}} {{0x1p-2+1i}} {{1e+2i}})", R"((0&#43;1i) (-1-2i) (1&#43;0i) (0&#43;0i) (0-0i) (0&#43;9i) (0&#43;10i) (0.25&#43;1i) (0&#43;100i))", R"()"},
    {R"({{printf "%v|%T|%.2f|%8.1f|%+v|%#v|%d" 2i 2i 1.5i -1-1i 1i 1.5i 1i}})", R"((0&#43;2i)|complex128|(0.00&#43;1.50i)|(    -1.0    -1.0i)|(0&#43;1i)|(0&#43;1.5i)|%!d(complex128=(0&#43;1i)))", R"()"},
    {R"({{print 1i "a" 2i 3}} {{eq 1i 1i}} {{eq 1i 2i}} {{if 0i}}t{{else}}f{{end}} {{with 1i}}{{.}}{{end}} {{urlquery 1i}})", R"((0&#43;1i)a(0&#43;2i) 3 true false f (0&#43;1i) %280%2B1i%29)", R"()"},
    {R"x(<a onclick="f({{1i}})">)x", R"x(<a onclick="f( /* json: unsupported type: complex128 */null )">)x", R"()"},
    {R"({{lt 1i 2i}})", R"()", R"(template: config:1:2: executing "config" at <lt 1i 2i>: error calling lt: invalid type for comparison)"},
    {R"({{eq 1i 1}})", R"()", R"(template: config:1:2: executing "config" at <eq 1i 1>: error calling eq: incompatible types for comparison)"},
    {R"({{ToUpper 1i}})", R"()", R"(template: config:1:10: executing "config" at <1i>: expected string; found 1i)"},
    {R"({{0x1i}})", R"()", R"(template: config:1: illegal number syntax: "0x1i")"},
    {R"({{1e400i}})", R"()", R"(template: config:1: illegal number syntax: "1e400i")"},
    {R"({{0b1+2i}})", R"()", R"(template: config:1: syntax error scanning complex number)"},
    {R"({{0x1e+2i}})", R"()", R"(template: config:1: strconv.ParseFloat: parsing "0x1e": invalid syntax)"},
    {R"({{1+1e400i}})", R"()", R"(template: config:1: strconv.ParseFloat: parsing "+1e400": value out of range)"},
    // Names are made of letters and digits of any script; other characters
    // are named by code point, shown only when printable.
    {"{{\x01}}", R"()", R"(template: config:1: unrecognized character in action: U+0001)"},
    {"{{\xff}}", R"()", "template: config:1: unrecognized character in action: U+FFFD '\xef\xbf\xbd'"},
    {"{{\xc2\xa0.A}}", R"()", R"(template: config:1: unrecognized character in action: U+00A0)"},
    {"{{.A\xe2\x80\x8b}}", R"()", R"(template: config:1: bad character U+200B)"},
    {R"({{€}}|{{.A€}})", R"()", R"(template: config:1: unrecognized character in action: U+20AC '€')"},
    {R"({{.A€}})", R"()", R"(template: config:1: bad character U+20AC '€')"},
    {R"({{1é}})", R"()", R"(template: config:1: bad number syntax: "1é")"},
    {R"({{$é := "v"}}{{$é}}{{.é}}|{{é}})", R"()", R"(template: config:1: function "é" not defined)"},
    {R"({{$é := "v"}}{{$é}}{{.é}}{{$٣ := 1}}{{$٣}})", R"(v1)", R"()"},
};

// A row holds the template, the expected output and the expected error; one of the last two is
// empty, or both when the template renders nothing. In the first row .A is a+b, escaped to
// a&#43;b. The trim markers remove the spaces on both sides of x, the single space after .N stays,
// .E is empty, and its right marker removes the newline and three spaces before y, which gives
// "a&#43;bx42 y". A row whose text contains a parenthesis followed by a quote needs an ordinary
// literal or a custom raw delimiter, because that pair ends a plain raw string.
TEST(ParseTable, MatchesReference) {
  for (const Case& c : kCases) testing::runCase(c);
}

// The parser holds only the tokens around the action at hand, and nodes
// do not store their line: errors thousands of lines in still name theirs,
// and where a multi-line action began.
TEST(ParseTable, ErrorsFarIntoALongTemplateKeepTheirLine) {
  // Shared by all five inputs below. It must be valid on its own and leave no action open, so that
  // the first error met is the one in the appended tail.
  std::string prefix;
  for (int k = 0; k < 3000; ++k) prefix += "x{{.A}}\n";
  const std::string texts[] = {
      prefix + "{{if .A}}\nb",
      prefix + "{{.A\n.N\nc}}",
      prefix + "{{.A\n\"x\ny\"}}",
      prefix + "{{.A}}\n{{/* open",
      prefix + "{{range .}}<a {{end}}",
  };
  const Case cases[] = {
      {texts[0].c_str(), "", "template: config:3002: unexpected EOF"},
      {texts[1].c_str(), "", R"(template: config:3003: function "c" not defined)"},
      {texts[2].c_str(), "", "template: config:3002: unterminated quoted string in action started at config:3001"},
      {texts[3].c_str(), "", "template: config:3002: unclosed comment"},
      {texts[4].c_str(), "", R"(html/template:config:3001: on range loop re-entry: "<" in attribute name: "<a ")"},
  };
  // The expected output is empty in all five cases, although the 3000 leading lines are valid: an
  // error leaves no partial text to compare.
  for (const Case& c : cases) testing::runCase(c);
}

// A NUL is reported in two ways, depending on where the lexer meets it. Directly after a field,
// variable or keyword it is a bad character that cannot end the word; where a new token should
// start it is an unrecognized character. Neither message quotes the character, unlike the table's
// U+007D '}', because NUL is not printable.
TEST(ParseTable, NulInActionIsNamedByCodePointOnly) {
  using namespace std::string_literals;
  // The s suffix is essential: it builds the string from the literal's full length, whereas
  // conversion from a plain literal would stop at the NUL and test a shorter, unclosed action. The
  // three inputs place the NUL after a field, a variable and a keyword. In the third, the bad
  // character must be reported ahead of the missing condition of the if.
  for (const std::string& text : {"{{.A\0}}"s, "{{$x\0}}"s, "{{if\0}}{{end}}"s}) {
    auto t = Template::parse("config", text);
    // Ends the whole test if parsing succeeds, so that error() is read only from a result that
    // holds one. The input is printed to show which of the three was accepted.
    ASSERT_FALSE(t) << text;
    // A mismatch here is recorded without leaving the loop, so the remaining inputs are still
    // checked.
    EXPECT_EQ(t.error().message, "template: config:1: bad character U+0000");
  }
  // With nothing between the braces and the NUL there is no word to end, so this input takes the
  // other path and gets the other message. The table's U+0001 row follows the same path with a
  // character that a C string can carry.
  auto t = Template::parse("config", "{{\0}}"s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "template: config:1: unrecognized character in action: U+0000");
}

}  // namespace
}  // namespace quorvane::tmpl
