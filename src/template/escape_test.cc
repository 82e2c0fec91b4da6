/*
 * Checks contextual escaping end to end: each case pairs a template with either the output it must
 * print or the exact error text it must give, and leaves the other of the two empty. The first
 * test walks a table that puts actions into text, tags, attributes, URLs, scripts and styles; the
 * second builds its templates at run time to keep the cost of nested loops in check. Both hand
 * their cases to testing::runCase, and no case carries its own data. The expected texts follow the
 * replacement tables and filters in escfuncs.cc closely, so a change to one of those shows up as
 * changed rows here.
 */
#include "world/template_cases.h"

namespace quorvane::tmpl {
namespace {

using testing::Case;

// Contextual escaping: text, tags, attributes, URLs, script, style, comments, and the escaping errors.
const Case kCases[] = {
    {R"({{.Q}} {{.A}} {{"\x00"}})", R"(say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39; a&#43;b �)", R"()"},
    {R"(<!-- c --><  a < b <!DOCTYPE x> <!doctype y> <<: *x & > </ <1)", R"(&lt;  a &lt; b <!DOCTYPE x> <!doctype y> &lt;&lt;: *x & > &lt;/ &lt;1)", R"()"},
    {R"(a<!-- x -->b<!--y-->c<!-- {{.A}} -->d)", R"(abcd)", R"()"},
    {R"(<a href="{{.A}}">x</a>)", R"(<a href="a&#43;b">x</a>)", R"()"},
    {R"(<a href="http://x/?q={{.Q}}&r={{.A}}">)", R"(<a href="http://x/?q=say%20%22hi%22%20%3cb%3e%20%26%20%27x%27&r=a%2bb">)", R"()"},
    {"<a href=\"{{\"javascript:alert(1)\"}}\"> <a href=\"{{\"HTTPS://x\"}}\"> <a href=\"{{\"mailto:a@b\"}}\"> <a href=\"{{\"/a:b\"}}\">", R"(<a href="#ZgotmplZ"> <a href="HTTPS://x"> <a href="mailto:a@b"> <a href="/a:b">)", R"()"},
    {R"(<a href="/{{.Q}}"> <a href="#{{.Q}}"> <a href="{{"%41%zz"}}">)", R"(<a href="/say%20%22hi%22%20%3cb%3e%20&amp;%20%27x%27"> <a href="#say%20%22hi%22%20%3cb%3e%20%26%20%27x%27"> <a href="%41%25zz">)", R"()"},
    {R"(<a href={{.Q}}>)", R"(<a href=say%20%22hi%22%20%3cb%3e%20&amp;%20%27x%27>)", R"()"},
    {R"(<a href='{{.Q}}' title="{{.Q}}" {{.A}}>)", R"(<a href='say%20%22hi%22%20%3cb%3e%20&amp;%20%27x%27' title="say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;" ZgotmplZ>)", R"()"},
    {R"(<a {{"onclick"}}="x"> <a {{"title"}}="x"> <a {{""}}>)", R"(<a ZgotmplZ="x"> <a title="x"> <a ZgotmplZ>)", R"()"},
    {R"(<a title="{{.MISSING}}" x={{.MISSING}}>)", R"(<a title="" x=>)", R"()"},
    {R"(<script>var x = {{.Q}}; var y = "{{.Q}}"; var z = '{{.A}}'; var n = {{.N}}; /re{{.A}}/</script>)", R"(<script>var x = "say \"hi\" \u003cb\u003e \u0026 'x'"; var y = "say \u0022hi\u0022 \u003cb\u003e \u0026 \u0027x\u0027"; var z = 'a\u002bb'; var n = "42"; /rea\u002bb/</script>)", R"()"},
    {R"(<script>var x = {{.MISSING}}; {{1}} {{1.5}} {{true}} {{.}} {{1e-7}}</script>)", R"(<script>var x =  null ;  1   1.5   true  {"A":"a+b","E":"","F":"x","N":"42","Q":"say \"hi\" \u003cb\u003e \u0026 'x'"}  1e-7 </script>)", R"()"},
    {R"(<script>var x = `{{.A}}`</script>)", R"()", R"(html/template:config:1:19: {{.A}} appears in a JS template literal)"},
    {R"(<script>{{.A}}/2; x = /{{.A}}/; y = /{{""}}/</script>)", R"(<script>"a+b"/2; x = /a\u002bb/; y = /(?:)/</script>)", R"()"},
    {R"(<script>a = b / {{.A}}</script>)", R"(<script>a = b / "a+b"</script>)", R"()"},
    {"<script>// {{.A}}\nx</script>", "<script>\nx</script>", R"()"},
    {"<script>/* {{.A}} */x/*\n*/y</script>", "<script>  x\ny</script>", R"()"},
    {R"(<script type="text/template">{{.Q}}</script><script type="text/javascript">{{.A}}</script>)", R"(<script type="text/template">say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;</script><script type="text/javascript">"a+b"</script>)", R"()"},
    {R"(<script>x = "</scr" + "ipt>"</script>{{.A}})", R"(<script>x = "</scr" + "ipt>"</script>a&#43;b)", R"()"},
    {R"(<style>p { color: {{.A}}; background: url({{.Q}}) } a { font: "{{.Q}}" }</style>)", R"(<style>p { color: a+b; background: url(say%20%22hi%22%20%3cb%3e%20&%20%27x%27) } a { font: "say \22hi\22  \3c b\3e  \26  \27x\27 " }</style>)", R"()"},
    {"<style>p { color: {{\"red\"}}; x: {{\"expression(1)\"}}; y: {{\"a;b\"}} } /* {{.A}} */ q {}</style>", R"(<style>p { color: red; x: ZgotmplZ; y: ZgotmplZ }    q {}</style>)", R"()"},
    {R"(<style>p { background: url("{{"javascript:x"}}") } </style>)", R"(<style>p { background: url("#ZgotmplZ") } </style>)", R"()"},
    {R"(<p style="color: {{.A}}">)", R"(<p style="color: a&#43;b">)", R"()"},
    {R"(<textarea>{{.Q}}<b></textarea><title>{{.Q}}</title>)", R"(<textarea>say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;&lt;b></textarea><title>say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;</title>)", R"()"},
    {"<a onclick=\"f({{.Q}})\">", "<a onclick=\"f(&#34;say \\&#34;hi\\&#34; \\u003cb\\u003e \\u0026 &#39;x&#39;&#34;)\">", R"()"},
    {"<a onclick=\"f(&quot;{{.A}}&quot;)\">", "<a onclick=\"f(&quot;a\\u002bb&quot;)\">", R"()"},
    {R"(<a href="{{if .A}}x{{else}}y?{{end}}{{.A}}">)", R"()", R"(html/template:config:1:38: {{.A}} appears in an ambiguous context within a URL)"},
    {R"(<a title={{if .A}}x{{end}}>)", R"(<a title=x>)", R"()"},
    {R"({{range .}}<a>{{end}})", R"(<a><a><a><a><a>)", R"()"},
    {R"({{range .}}<a {{end}})", R"()", R"(html/template:config:1: on range loop re-entry: "<" in attribute name: "<a ")"},
    {R"({{if .A}}<a>{{else}}<b{{end}})", R"()", R"(html/template:config:1:5: {{if}} branches end in different contexts: {stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}, {stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>})"},
    {R"({{with .A}}<a title="{{else}}<b>{{end}})", R"()", R"(html/template:config:1:7: {{with}} branches end in different contexts: {stateAttr delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone <nil>}, {stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>})"},
    {R"(<a "x">)", R"()", R"(html/template:config: "\"" in attribute name: " \"x\">")"},
    {R"(<a x=a"b>)", R"()", R"(html/template:config: "\"" in unquoted attr: "a\"b")"},
    {R"(<a <b>)", R"()", R"(html/template:config: "<" in attribute name: " <b>")"},
    {R"(<a)", R"()", R"(html/template:config: ends in a non-text context: {stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>})"},
    {R"(<a href=")", R"()", R"(html/template:config: ends in a non-text context: {stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>})"},
    {R"(<!-- x)", R"()", R"(html/template:config: ends in a non-text context: {stateHTMLCmt delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>})"},
    {R"(<script>)", R"()", R"(html/template:config: ends in a non-text context: {stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>})"},
    {R"(<script>var x = /a)", R"()", R"(html/template:config: ends in a non-text context: {stateJSRegexp delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>})"},
    {R"(<script>var x = "a\)", R"()", R"(html/template:config: unfinished escape sequence in JS string: "a\\")"},
    {R"(<script>var x = /[a</script>)", R"()", R"(html/template:config: unfinished JS regexp charset: "[a")"},
    {R"({{define "t"}}<b>{{.}}</b>{{end}}<a title="{{template "t" .A}}">{{template "t" .A}})", R"(<a title="<b>a&#43;b</b>"><b>a&#43;b</b>)", R"()"},
    {R"({{define "t"}}{{.}}{{end}}<script>var x = {{template "t" .A}}</script>)", R"(<script>var x = "a+b"</script>)", R"()"},
    {R"({{define "t"}}<a {{end}}{{template "t"}}>)", R"(<a >)", R"()"},
    {R"({{template "nosuch"}}x)", R"()", R"(html/template:config:1:11: no such template "nosuch")"},
    {R"(<img srcset="{{.A}} 1x, {{"javascript:x"}} 2x">)", R"(<img srcset="a&#43;b 1x, #ZgotmplZ 2x">)", R"()"},
    {R"(<img srcset={{"a.png 1x, b.png"}}>)", R"(<img srcset=a.png&#32;1x,&#32;b.png>)", R"()"},
    {R"(<a title="x" {{if .A}}checked{{end}}>)", R"(<a title="x" checked>)", R"()"},
    {R"(<a href="{{.A | urlquery}}">)", R"(<a href="a%2Bb">)", R"()"},
    {R"(<a title={{.A | html}}>)", R"()", R"(html/template:config:1:11: predefined escaper "html" disallowed in template)"},
    {R"(<a title="{{html .A .N}}">)", R"(<a title="a+b42">)", R"()"},
    {R"(<p>{{printf "%s" .Q | html}})", R"(<p>say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;)", R"()"},
    {R"({{.A | html | ToUpper}})", R"()", R"(html/template:config:1:2: predefined escaper "html" disallowed in template)"},
    {R"({{.A | ToUpper | html}}|{{.A | urlquery}}|{{html .A}})", R"(A+B|a%2Bb|a+b)", R"()"},
    {R"({{$x := .Q}}{{$x}})", R"(say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;)", R"()"},
    {R"(<p {{"a"}}={{"b"}}>)", R"(<p a=b>)", R"()"},
    {R"(<input value="{{.Q}}" {{"checked"}}>)", R"(<input value="say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;" checked>)", R"()"},
    {R"(<script>var a = {{"é\u2028</script>"}}, b = "{{"é\u2028\t\x01`"}}", c = /{{"a.b*c"}}/, d = {{-1.5}}, e = {{1e21}}, f = {{0.000001}}, g = {{1e-7}};</script>)", R"(<script>var a = "é\u2028\u003c/script\u003e", b = "é\u2028\t\u0001\u0060", c = /a\.b\*c/, d =  -1.5 , e =  1e+21 , f =  0.000001 , g =  1e-7 ;</script>)", R"()"},
    {R"(<script>x = {{print 1 2}} + {{print "a" 1}}</script>)", R"(<script>x = "1 2" + "a1"</script>)", R"()"},
    {R"(<style>a { b: {{"10px"}}; c: {{"#fff"}}; d: {{"a--b"}}; e: {{"\\61 b"}}; f: {{"é"}} }</style>)", R"(<style>a { b: 10px; c: #fff; d: ZgotmplZ; e: ab; f: é }</style>)", R"()"},
    {R"(<style>a { b: "{{"a\nb\\\"c:é"}}"; c: url('{{"x y"}}'); d: url({{"?x"}}) }</style>)", R"(<style>a { b: "#ZgotmplZ"; c: url('x%20y'); d: url(?x) }</style>)", R"()"},
    {R"(<a href="?{{"a b"}}#{{"c"}}"><a href="x {{"y"}}"><a href=" {{"javascript:x"}}">)", R"(<a href="?a%20b#c"><a href="x y"><a href=" #ZgotmplZ">)", R"()"},
    {R"(<a data-url="{{"javascript:x"}}" data-foo="{{"javascript:x"}}" xmlns:x="{{"javascript:x"}}" svg:href="{{"javascript:x"}}" onmouseover="{{.A}}" formaction="{{"javascript:x"}}">)", R"(<a data-url="#ZgotmplZ" data-foo="javascript:x" xmlns:x="#ZgotmplZ" svg:href="#ZgotmplZ" onmouseover="&#34;a&#43;b&#34;" formaction="#ZgotmplZ">)", R"()"},
    {R"(<a {{"href"}}="x" {{"data-x"}}="y" {{"ONCLICK1"}} {{"a b"}} {{"srcset"}}>)", R"(<a ZgotmplZ="x" ZgotmplZ="y" ZgotmplZ ZgotmplZ ZgotmplZ>)", R"()"},
    {R"(<a title='{{.Q}}' alt={{"a b"}}>)", R"(<a title='say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;' alt=a&#32;b>)", R"()"},
    {R"(<a style={{"color: red"}} onclick={{.A}}>)", R"(<a style=color:&#32;red onclick=&#34;a&#43;b&#34;>)", R"()"},
    {R"(<p>{{.A}}</p><textarea>{{.A}}</TEXTAREA >{{.A}}</p><title>x</title>{{.Q}})", R"(<p>a&#43;b</p><textarea>a&#43;b</TEXTAREA >a&#43;b</p><title>x</title>say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;)", R"()"},
    {R"(<script type="text/javascript; charset=utf-8">{{.A}}</script><script type=module>{{.A}}</script><script type="application/json">{{.A}}</script><script type=text/plain>{{.A}}</script>)", R"(<script type="text/javascript; charset=utf-8">"a+b"</script><script type=module>"a+b"</script><script type="application/json">"a+b"</script><script type=text/plain>a&#43;b</script>)", R"()"},
    {R"(<ScRiPt>{{.A}}</sCrIpT>{{.A}})", R"(<ScRiPt>"a+b"</sCrIpT>a&#43;b)", R"()"},
    {R"(<a href="{{.A}}" {{if .A}}title="{{.A}}"{{end}}>)", R"(<a href="a&#43;b" title="a&#43;b">)", R"()"},
    {R"(<a {{if .A}}href{{else}}title{{end}}="{{.A}}">)", R"()", R"(html/template:config:1:8: {{if}} branches end in different contexts: {stateAttrName delimNone urlPartNone jsCtxRegexp attrURL elementNone <nil>}, {stateAttrName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>})"},
    {R"(<a href="x{{if .A}}?y{{end}}{{.A}}">)", R"()", R"(html/template:config:1:30: {{.A}} appears in an ambiguous context within a URL)"},
    {R"(<script>var x = {{if .A}}1{{else}}"a"{{end}} / 2</script>)", R"(<script>var x = 1 / 2</script>)", R"()"},
    {R"(<script>{{if .A}}a{{end}}/b/</script>)", R"()", R"(html/template:config: '/' could start a division or regexp: "/b/")"},
    {R"({{range .}}<script>{{end}})", R"()", R"(html/template:config:1:8: {{range}} branches end in different contexts: {stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}, {stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>})"},
    {R"(<a href="{{range .}}{{.}}{{end}}">)", R"(<a href="a&#43;bx42say%20%22hi%22%20%3cb%3e%20&amp;%20%27x%27">)", R"()"},
    {R"(<a onclick="a={{.A}}/{{.A}}">)", R"(<a onclick="a=&#34;a&#43;b&#34;/&#34;a&#43;b&#34;">)", R"()"},
    {R"(<script>var s = 'a{{.A}}b'; var r = /[{{.A}}]/</script>)", R"()", R"(html/template:config: unfinished JS regexp charset: "[")"},
    {R"(<script>x = 1 /* a */ / {{.A}}</script>)", R"(<script>x = 1   / "a+b"</script>)", R"()"},
    {R"(<script>return /x/.test({{.A}})</script>)", R"(<script>return /x/.test("a+b")</script>)", R"()"},
    {R"(<script>x++ / {{.A}}; y-- /{{.A}}/</script>)", R"(<script>x++ / "a+b"; y-- /"a+b"/</script>)", R"()"},
    {R"(<!--[if IE]>{{.A}}<![endif]--> <? pi ?> <!x> <!-x {{.A}})", R"( &lt;? pi ?> &lt;!x> &lt;!-x a&#43;b)", R"()"},
    {"<a title=\n{{.A}}>", "<a title=\na&#43;b>", R"()"},
    {R"(<a title= x{{.A}}>)", R"(<a title= xa&#43;b>)", R"()"},
    {R"(<input checked {{.A}}>)", R"(<input checked ZgotmplZ>)", R"()"},
    {R"(<a href="{{.A}}{{.Q}}">)", R"(<a href="a&#43;bsay%20%22hi%22%20%3cb%3e%20&amp;%20%27x%27">)", R"()"},
    {R"(<img src="data:image/png;base64,{{.A}}">)", R"(<img src="data:image/png;base64,a&#43;b">)", R"()"},
    {R"(<a href="{{"HTTP://x/a b?c=d e"}}">)", R"(<a href="HTTP://x/a%20b?c=d%20e">)", R"()"},
    {R"({{.A}}<br/>{{.A}}<br />x</br>)", R"(a&#43;b<br/>a&#43;b<br />x</br>)", R"()"},
    {R"(<a b="c"d="e">)", R"(<a b="c"d="e">)", R"()"},
    {R"(<a b=c d>{{.A}})", R"(<a b=c d>a&#43;b)", R"()"},
    {R"(<a =x>)", R"()", R"(html/template:config: expected space, attr name, or end of tag, but got "=x>")"},
};

// The rows share one data map, which can be read off the row that prints {{.}} in a script: A is
// "a+b", E is empty, F is "x", N is the string "42" and Q mixes quotes, angle brackets and an
// ampersand. A range over it therefore prints its body five times, and a new key would alter those
// rows. MISSING is not a key: it prints nothing in an attribute but null in a script. Error
// positions are line and zero-based column, so 1:19 in the template literal row is 17 bytes of
// text plus the two braces.
TEST(EscapeTable, MatchesReference) {
  // Several rows put one value in two places to show that the place decides the escaping. After
  // "/" the ampersand in Q is kept as part of the URL and then HTML-escaped to &amp;, while after
  // "#" or in a query it becomes %26. Where a pipeline ends in html, A+B keeps its raw plus,
  // whereas a plain action in text writes &#43;. Rows stand alone: those that call template "t"
  // define it in their own text, so they can be moved or removed without touching the others.
  for (const Case& c : kCases) testing::runCase(c);
}

// A loop body must end in the context it starts in, so it is escaped again
// from where it ends. Forty nested loops would never finish if every level
// repeated the work of the levels inside it, also when the innermost body
// is where a template is first called.
TEST(Escape, DeeplyNestedLoopsAreChecked) {
  // Builds 40 loops, one inside the other, around a single template call. The text passed in lands
  // at the end of the deepest body, straight before its else, so the caller chooses the context in
  // which that body ends and changes nothing else.
  auto nested = [](const std::string& innermost) {
    // The cell template prints its value in a quoted attribute and in text, and it both starts and
    // ends in text, so a call leaves the caller's context as it was. It is defined ahead of the
    // loops but first called from the deepest body, so its escaping is first needed while all 40
    // loops around it are still being worked out.
    std::string text = R"({{define "cell"}}<td title="{{.}}">{{.}}</td>{{end}})";
    // If each level escaped its body twice, once from the start and once from where it ended, the
    // deepest body would be handled 2 to the power 40 times, more than a million million. The
    // range is over a missing key, so its body is not executed. The load falls on the escaper,
    // which has to work through the body whatever the data holds.
    for (int k = 0; k < 40; ++k) text += R"({{range .MISSING}}<tr>{{if .}}<a href="{{.}}">{{end}})";
    // The call and the added text come after the 40th range and before the first else, so they
    // belong to the deepest body alone. The dot hands the item of that innermost loop to the cell.
    text += R"({{template "cell" .}})" + innermost;
    // Closes the loops from the inside out and gives each an else branch. At run time the
    // outermost range finds nothing, so its else branch prints one paragraph, not 40: the other
    // else branches lie inside the skipped body. The dollar sign names the top-level data at any
    // depth, where a plain dot would depend on the enclosing loop.
    for (int k = 0; k < 40; ++k) text += R"({{else}}<p>{{$.A}}</p>{{end}})";
    return text;
  };
  // The generated strings need names of their own because the cases below are built from c_str(),
  // whose pointer is valid only while its string lives. Calling nested(...).c_str() inside the
  // array would leave pointers to temporaries that are gone once the array is initialised.
  const std::string balanced = nested("");
  // Here the deepest body ends inside an unfinished tag. Escaping it again from there meets the
  // body's first text, "<tr>", where an attribute name may stand, which is the error expected
  // below. The message quotes just that piece because the text stops at the if action that follows
  // it.
  const std::string openTag = nested("<a ");
  // This array must stay an ordinary local, unlike the static table above: it points into the two
  // strings, and a static array would outlive them.
  const Case cases[] = {
      {balanced.c_str(), "<p>a&#43;b</p>", ""},
      {openTag.c_str(), "", R"(html/template:config:1: on range loop re-entry: "<" in attribute name: "<tr>")"},
  };
  // Nothing here measures time. If the work doubled at each level again, the test would show it by
  // not finishing rather than by a failed comparison. Both cases are needed, since a loop that
  // ends cleanly and one that ends in an error must each be settled without the repeated work.
  for (const Case& c : cases) testing::runCase(c);
}

}  // namespace
}  // namespace quorvane::tmpl
