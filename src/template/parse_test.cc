#include "template/test_cases.h"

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
};

TEST(ParseTable, MatchesReference) {
  for (const Case& c : kCases) testing::runCase(c);
}

}  // namespace
}  // namespace quorvane::tmpl
