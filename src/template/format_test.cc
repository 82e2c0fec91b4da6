/*
 * Runs printf, print and println templates through the shared case runner and compares what they
 * render. A row gives a template, the text expected from it and an error message, which is empty
 * in every row here: a wrong verb or a missing argument doesn't stop the template but shows up in
 * the rendered text, as in %!d(string=x). The expected text is HTML-escaped, so a plus sign reads
 * &#43; and a single quote &#39;, and a new row has to be written that way too.
 */
#include "world/template_cases.h"

namespace quorvane::tmpl {
namespace {

using testing::Case;

// printf, print and println: verbs, flags, widths, precisions, argument indexes and the %!verb(type=value) forms.
const Case kCases[] = {
    {R"({{printf "%d|%5d|%-5d|%05d|%x|%X|%o|%b|%c|%q|%U|%#x|%#o|%O|%x|%.3d|%+d|% d" 42 42 42 42 255 255 8 5 65 65 65 255 8 8 -255 7 5 5}})", R"(42|   42|42   |00042|ff|FF|10|101|A|&#39;A&#39;|U&#43;0041|0xff|010|0o10|-ff|007|&#43;5| 5)", R"()"},
    {R"({{printf "%s|%10s|%-10s|%.2s|%q|%x|% x|%X|%#q|%+q|%05s" "hello" "hi" "hi" "hello" "a\"b\n" "hi" "hi" "hi" "a" "é" "ab"}})", R"(hello|        hi|hi        |he|&#34;a\&#34;b\n&#34;|6869|68 69|6869|`a`|&#34;\u00e9&#34;|000ab)", R"()"},
    {R"({{printf "%f|%.2f|%e|%g|%v|%8.3f|%t|%v|%E|%G|%08.3f|%-8.2f|%+.1e" 3.14159 3.14159 1234.5678 0.000012 1e21 2.5 true false 1e-7 1e-10 3.14159 2.5 12345.678}})", R"(3.141590|3.14|1.234568e&#43;03|1.2e-05|1e&#43;21|   2.500|true|false|1.000000E-07|1E-10|0003.142|2.50    |&#43;1.2e&#43;04)", R"()"},
    {R"({{printf "%v|%v|%v|%v|%v|%v|%g|%6.2v|%.3g|%.0f|%x" 100000.0 1000000.0 1234567.0 123456789.0 1e20 0.00001 1e20 3.14159 1234.0 2.5 3.5}})", R"(100000|1e&#43;06|1.234567e&#43;06|1.23456789e&#43;08|1e&#43;20|1e-05|1e&#43;20|   3.1|1.23e&#43;03|2|0x1.cp&#43;01)", R"()"},
    {R"({{printf "%d %s" "x" 5}}|{{printf "%d"}}|{{printf "x" 1 "y"}}|{{printf "%"}}|{{printf "%!"}}|{{printf "%%"}}|{{printf "%z" "x"}})", R"(%!d(string=x) %!s(int=5)|%!d(MISSING)|x%!(EXTRA int=1, string=y)|%!(NOVERB)|%!!(MISSING)|%|%!z(string=x))", R"()"},
    {R"({{printf "%s|%d|%v|%T" nil nil nil nil}}|{{printf "%T %T %T %T %T" 1 1.5 "s" true .}})", R"(%!s(&lt;nil&gt;)|%!d(&lt;nil&gt;)|&lt;nil&gt;|&lt;nil&gt;|int float64 string bool map[string]string)", R"()"},
    {R"({{printf "%[1]d %[1]d|%[2]s %[1]s|%[3]d" 5 "x"}})", R"(5 5|x %!s(int=5)|%!d(BADINDEX))", R"()"},
    {R"({{printf "%*d|%-*d|%.*f|%*d" 5 1 4 2 2 3.14159 "x" 1}})", R"(    1|2   |3.14|%!(BADWIDTH)1)", R"()"},
    {R"({{printf "%v" 'x'}} {{printf "%c" 'é'}} {{printf "%q" 'x'}} {{printf "%U|%#U" 'é' 'é'}})", R"(120 é &#39;x&#39; U&#43;00E9|U&#43;00E9 &#39;é&#39;)", R"()"},
    {R"({{printf "%s" 1.5}} {{printf "%d" 1.5}} {{printf "%f" 1}} {{printf "%t" 1}} {{printf "%s" true}})", R"(%!s(float64=1.5) %!d(float64=1.5) %!f(int=1) %!t(int=1) %!s(bool=true))", R"()"},
    {R"({{printf "%#v|%#v|%#v|%#v" "x" 1 1.0 .}})", R"(&#34;x&#34;|1|1|map[string]string{&#34;A&#34;:&#34;a&#43;b&#34;, &#34;E&#34;:&#34;&#34;, &#34;F&#34;:&#34;x&#34;, &#34;N&#34;:&#34;42&#34;, &#34;Q&#34;:&#34;say \&#34;hi\&#34; &lt;b&gt; &amp; &#39;x&#39;&#34;})", R"()"},
    {R"({{printf "%v|%s|%d" . . .}})", R"(map[A:a&#43;b E: F:x N:42 Q:say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;]|map[A:a&#43;b E: F:x N:42 Q:say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;]|map[%!d(string=A):%!d(string=a&#43;b) %!d(string=E):%!d(string=) %!d(string=F):%!d(string=x) %!d(string=N):%!d(string=42) %!d(string=Q):%!d(string=say &#34;hi&#34; &lt;b&gt; &amp; &#39;x&#39;)])", R"()"},
    // %+v names struct fields; it never signs a number.
    {R"({{printf "%+v|%+v|%+d|%+.1f|%+8.2v|%+v" 1.5 1 1 1.5 2.5 -1}})", R"(1.5|1|&#43;1|&#43;1.5|     2.5|-1)", R"()"},
    {R"({{printf "%5t|%-7v|%3c|%-4q" true nil 66 67}})", R"( true|&lt;nil&gt;  |  B|&#39;C&#39; )", R"()"},
    {R"({{printf "%x|%X|%o|%b" (index "A" 0) (index "z" 0) (index "A" 0) (index "A" 0)}})", R"(41|7A|101|1000001)", R"()"},
    {R"({{println}}|{{println "a" 1 2 "b"}}|{{print "a" 1 2 "b" 3.5 true}})", "\n|a 1 2 b\n|a1 2b3.5 true", R"()"},
};

// Some rows hold less obvious rules. "%*d" with 5 and 1 takes the 5 as the width and pads the 1 to
// five columns, while a string in the width's place gives %!(BADWIDTH) and the 1 follows unpadded.
// print puts a space only between neighbours that are both not strings, so "a" 1 2 "b" 3.5 true
// reads "a1 2b3.5 true"; println spaces them all and ends with a line feed.
TEST(PrintfTable, MatchesReference) {
  // The rows share no data, so one can be added or moved without touching the others.
  for (const Case& c : kCases) testing::runCase(c);
}

}  // namespace
}  // namespace quorvane::tmpl
