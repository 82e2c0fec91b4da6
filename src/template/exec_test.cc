#include "world/template_cases.h"

namespace quorvane::tmpl {
namespace {

using testing::Case;

// Execution: control flow, variables, named templates, built-ins, and execution errors with their positions and failing nodes.
const Case kCases[] = {
    {R"({{.MISSING}}|{{.A}}|{{.Q}}|{{.E}})", R"(|a&#43;b|say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;|)", R"()"},
    {R"({{if .A}}yes{{else if .E}}e{{else}}no{{end}}|{{if .E}}yes{{else}}no{{end}}|{{if .MISSING}}m{{end}})", R"(yes|no|)", R"()"},
    {R"({{with .A}}[{{.}}]{{else}}none{{end}}{{with .E}}x{{else}}none{{end}})", R"([a&#43;b]none)", R"()"},
    {R"({{range $k, $v := .}}{{$k}}={{$v}};{{end}})", R"(A=a&#43;b;E=;F=x;N=42;Q=say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;;)", R"()"},
    {R"({{range .}}{{if eq . "x"}}{{break}}{{end}}{{.}},{{end}})", R"(a&#43;b,,)", R"()"},
    {R"({{range .}}{{if eq . ""}}{{continue}}{{end}}{{.}},{{end}})", R"(a&#43;b,x,42,say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;,)", R"()"},
    {R"({{range .MISSING}}x{{else}}empty{{end}})", R"(empty)", R"()"},
    {R"({{range $i := .}}{{$i}}{{end}})", R"(a&#43;bx42say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;)", R"()"},
    {R"({{range .A}}x{{end}})", R"()", R"(template: config:1:8: executing "config" at <.A>: range can't iterate over a+b)"},
    {R"({{$x := "hi"}}{{$x}}{{$x = "ho"}}{{$x}}{{if true}}{{$x = "in"}}{{end}}{{$x}})", R"(hihoin)", R"()"},
    {R"({{$x := 1}}{{with $x := 2}}{{$x}}{{end}}{{$x}})", R"(21)", R"()"},
    {R"({{with $x := .A}}{{$x}}{{end}})", R"(a&#43;b)", R"()"},
    {R"({{define "t"}}T({{.}}){{end}}{{template "t" .A}}{{template "t"}})", R"(T(a&#43;b)T())", R"()"},
    {R"({{block "b" .N}}B{{.}}{{end}})", R"(B42)", R"()"},
    {R"({{block "b" .}}{{.A}}{{end}}{{define "b"}}over{{.N}}{{end}})", R"()", R"(template: config:1: template: multiple definition of template "b")"},
    {R"({{define "r"}}{{if .}}{{slice . 1}}-{{template "r" slice . 1}}{{end}}{{end}}{{template "r" "abcd"}})", R"(bcd-cd-d--)", R"()"},
    {R"({{template "nosuch"}})", R"()", R"(html/template:config:1:11: no such template "nosuch")"},
    {R"({{define "x"}}{{end}}{{template "x"}})", R"()", R"()"},
    {R"({{and 1 0 "x"}} {{and 1 2}} {{or 0 "" "z"}} {{or 0 ""}} {{not 0}} {{not "a"}} {{not .MISSING}})", R"(0 2 z  true false true)", R"()"},
    {R"({{and 0 (index 1 1)}} {{or 1 (index 1 1)}})", R"(0 1)", R"()"},
    {R"({{eq "a" "b" "a"}} {{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt "b" "a"}} {{ge 1.5 2.5}} {{eq .MISSING "x"}})", R"(true true true true true false false)", R"()"},
    {R"({{eq true true}} {{eq "a" "a"}} {{ne "a" "b"}} {{eq 1.5 1.5}})", R"(true true true true)", R"()"},
    {R"({{index "abc" 1}} {{eq (index "abc" 1) 98}} {{lt 1 (index "abc" 0)}})", R"(98 true true)", R"()"},
    {R"({{len .A}} {{len .}} {{index . "A"}} {{index . "MISSING"}} {{index .A 0}} {{slice .A 1 2}} {{slice .A 1}} {{slice .A}})", R"(3 5 a&#43;b  97 &#43; &#43;b a&#43;b)", R"()"},
    {R"({{len "héllo"}} {{slice "héllo" 1 3}})", R"(6 é)", R"()"},
    {R"({{print 1 2 "a" "b" 3 true nil}}|{{println 1 "x"}}|{{print}})", "1 2ab3 true &lt;nil&gt;|1 x\n|", R"()"},
    {R"({{html "<a&b>'\"" }}|{{js "a'b\"c<d>&=\\"}}|{{urlquery "a b&c=d/é"}})", R"(&lt;a&amp;b&gt;&#39;&#34;|a\&#39;b\&#34;c\u003Cd\u003E\u0026\u003D\\|a&#43;b%26c%3Dd%2F%C3%A9)", R"()"},
    {R"({{html .MISSING}}|{{.MISSING | html}}|{{js 1 2}}|{{urlquery}})", R"(&lt;nil&gt;|&lt;no value&gt;|1 2|)", R"()"},
    {R"({{printf "%s" (print 1 2)}} {{(printf "%s" "p") | printf "%s!"}})", R"(1 2 p!)", R"()"},
    {"x{{.A}}\ny{{.Q | ToUpper | printf \"%s\" | Replace \"X\" \"y\" | ToLower}}z", "xa&#43;b\nysay &#34;hi&#34; &lt;b&gt; &amp; &#39;y&#39;z", R"()"},
    {R"({{.}})", R"(map[A:a&#43;b E: F:x N:42 Q:say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;])", R"()"},
    // A missing variable piped into a table function is no argument; passed
    // explicitly it is an invalid value. Built-ins still receive it.
    {R"({{.MISSING | ToUpper}})", R"()", R"(template: config:1:13: executing "config" at <ToUpper>: wrong number of args for ToUpper: want 1 got 0)"},
    {R"({{$m := .MISSING}}{{$m | ToLower}})", R"()", R"(template: config:1:25: executing "config" at <ToLower>: wrong number of args for ToLower: want 1 got 0)"},
    {R"({{.MISSING.X | Title}})", R"()", R"(template: config:1:15: executing "config" at <Title>: wrong number of args for Title: want 1 got 0)"},
    {R"({{.MISSING | TrimPrefix "a" "ab"}})", R"(b)", R"()"},
    {R"({{.A | ToUpper | ToLower}}{{.MISSING | print | ToUpper}})", R"(a&#43;b&lt;NIL&gt;)", R"()"},
    {R"({{ToUpper .MISSING}})", R"()", R"(template: config:1:10: executing "config" at <.MISSING>: invalid value; expected string)"},
    {R"({{printf "%s" .MISSING}}|{{.MISSING | printf "%s"}})", R"(%!s(&lt;nil&gt;)|%!s(&lt;nil&gt;))", R"()"},
    {R"({{Replace "a" "b"}})", R"()", R"(template: config:1:2: executing "config" at <Replace>: wrong number of args for Replace: want 3 got 2)"},
    {R"({{.MISSING | Replace "a" "b"}})", R"()", R"(template: config:1:13: executing "config" at <Replace>: wrong number of args for Replace: want 3 got 2)"},
    {R"({{Replace "a" "b" .MISSING}})", R"()", R"(template: config:1:18: executing "config" at <.MISSING>: invalid value; expected string)"},
    {"a\nb {{.A}}\n  {{ToUpper .MISSING}}", "a\nb a&#43;b\n  ", R"(template: config:3:12: executing "config" at <.MISSING>: invalid value; expected string)"},
    {R"({{.N | TrimPrefix 1}})", R"()", R"(template: config:1:18: executing "config" at <1>: expected string; found 1)"},
    {R"({{ToUpper 1}})", R"()", R"(template: config:1:10: executing "config" at <1>: expected string; found 1)"},
    {R"({{ToUpper .}})", R"()", R"(template: config:1:10: executing "config" at <.>: wrong type for value; expected string; got map[string]string)"},
    {R"({{ToUpper nil}})", R"()", R"(template: config:1:10: executing "config" at <nil>: cannot assign nil to string)"},
    {R"({{len .MISSING}})", R"()", R"(template: config:1:2: executing "config" at <len .MISSING>: error calling len: reflect: call of reflect.Value.Type on zero Value)"},
    {R"({{len 3}})", R"()", R"(template: config:1:2: executing "config" at <len 3>: error calling len: len of type int)"},
    {R"({{index 3 1}})", R"()", R"(template: config:1:2: executing "config" at <index 3 1>: error calling index: can't index item of type int)"},
    {R"({{index .A 10}})", R"()", R"(template: config:1:2: executing "config" at <index .A 10>: error calling index: index out of range: 10)"},
    {R"({{index .MISSING 1}})", R"()", R"(template: config:1:2: executing "config" at <index .MISSING 1>: error calling index: index of untyped nil)"},
    {R"({{index . 1}})", R"()", R"(template: config:1:2: executing "config" at <index . 1>: error calling index: value has type int; should be string)"},
    {R"({{slice .A 2 1}})", R"()", R"(template: config:1:2: executing "config" at <slice .A 2 1>: error calling slice: invalid slice index: 2 > 1)"},
    {R"({{slice .A 1 2 3}})", R"()", R"(template: config:1:2: executing "config" at <slice .A 1 2 3>: error calling slice: cannot 3-index slice a string)"},
    {R"({{slice 1}})", R"()", R"(template: config:1:2: executing "config" at <slice 1>: error calling slice: can't slice item of type int)"},
    {R"({{eq .N 42}})", R"()", R"(template: config:1:2: executing "config" at <eq .N 42>: error calling eq: incompatible types for comparison)"},
    {R"({{lt 1 2.0}})", R"()", R"(template: config:1:2: executing "config" at <lt 1 2.0>: error calling lt: incompatible types for comparison)"},
    {R"({{lt .MISSING 1}})", R"()", R"(template: config:1:2: executing "config" at <lt .MISSING 1>: error calling lt: invalid type for comparison)"},
    {R"({{lt true false}})", R"()", R"(template: config:1:2: executing "config" at <lt true false>: error calling lt: invalid type for comparison)"},
    {R"({{eq .}})", R"()", R"(template: config:1:2: executing "config" at <eq .>: error calling eq: missing argument for comparison)"},
    {R"({{eq . .}})", R"()", R"(template: config:1:2: executing "config" at <eq . .>: error calling eq: non-comparable type map[A:a+b E: F:x N:42 Q:say "hi" <b> & 'x']: map[string]string)"},
    {R"({{not 1 2}})", R"()", R"(template: config:1:2: executing "config" at <not>: wrong number of args for not: want 1 got 2)"},
    {R"({{and}})", R"()", R"(template: config:1:2: executing "config" at <and>: wrong number of args for and: want at least 1 got 0)"},
    {R"({{call .A}})", R"()", R"(template: config:1:2: executing "config" at <call .A>: error calling call: non-function of type string)"},
    {R"({{call .MISSING}})", R"()", R"(template: config:1:2: executing "config" at <call .MISSING>: error calling call: call of nil)"},
    {R"({{.A.B}})", R"()", R"(template: config:1:4: executing "config" at <.A.B>: can't evaluate field B in type string)"},
    {R"({{.MISSING.B}})", R"()", R"()"},
    {R"({{.A "x"}})", R"()", R"(template: config:1:2: executing "config" at <.A>: A is not a method but has arguments)"},
    {R"({{"x" | .A}})", R"()", R"(template: config:1:8: executing "config" at <.A>: A is not a method but has arguments)"},
    {R"({{$.A 1}})", R"()", R"(template: config:1:3: executing "config" at <$.A>: A is not a method but has arguments)"},
    {R"({{nil}})", R"()", R"(template: config:1:2: executing "config" at <nil>: nil is not a command)"},
    {R"({{if nil}}x{{end}})", R"()", R"(template: config:1:5: executing "config" at <nil>: nil is not a command)"},
    {R"({{(print "x").Y}})", R"()", R"(template: config:1:9: executing "config" at <"x">: can't evaluate field Y in type string)"},
    {R"(ok {{.A}} {{index .A 5}} never)", R"(ok a&#43;b )", R"(template: config:1:12: executing "config" at <index .A 5>: error calling index: index out of range: 5)"},
};

// Positions in the expected messages count lines from 1 and columns from 0, restarting after a
// newline. In {{ToUpper .MISSING}} the braces take columns 0 and 1, the name 2 to 8 and the space
// 9, so the argument is reported at 1:10; indented by two spaces on the third line, it moves to
// 3:12. The blamed node is checked too: a wrong argument type points at the argument, a wrong
// argument count at the function name, and an error raised inside a built-in such as index at the
// whole call. Output is expected HTML-escaped, while messages quote the raw a+b.
TEST(ExecTable, MatchesReference) {
  // A row added to kCases runs without further registration, in table order. A failing row can
  // expect output as well: in the row ending in "never", the text before {{index .A 5}} must still
  // appear, because a+b has only indexes 0 to 2, and "never" must not. Range rows rely on keys
  // being visited in sorted order: the break row prints the values of A and E, each followed by a
  // comma, then stops at F, whose value is x. Lengths and slices count bytes, so "héllo" has
  // length 6 and its slice from 1 to 3 is the two-byte é.
  for (const Case& c : kCases) testing::runCase(c);
}

}  // namespace
}  // namespace quorvane::tmpl
