/*
 * Exercises the template engine through its public interface, from parsing to the rendered bytes
 * and the exact error texts. Most tests go through a helper that parses, executes into a string
 * stream and returns either the text or the first error. Tests that need partial output, repeated
 * execution, threads or a moved template call parse and execute themselves.
 */
#include "template/template.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace quorvane::tmpl {
namespace {

// Folds parse and execution errors into one result. Output written before a failing action is
// dropped here, so a test that checks it has to call execute on its own stream.
Result<std::string> render(std::string_view text, const Variables& vars,
                           const FunctionTable& fns = manifestFunctions()) {
  auto t = Template::parse("config", text, fns);
  if (!t) return std::unexpected(t.error());
  std::ostringstream out;
  auto r = t->execute(out, vars);
  if (!r) return std::unexpected(r.error());
  return out.str();
}

TEST(Template, ManifestRendering) {
  struct {
    const char* text;
    Variables vars;
    const char* want;
  } cases[] = {
      {"image: app:{{.TAG}}", {{"TAG", "v1.0+build"}}, "image: app:v1.0&#43;build"},
      {"q: {{.Q}}", {{"Q", "a\"b"}}, "q: a&#34;b"},
      {"ns: {{.NAMESPACE}}|{{.ABSENT}}|", {{"NAMESPACE", "prod"}}, "ns: prod||"},
      {"<<: *defaults\nx: a < b\n<!-- note -->y: 1", {}, "&lt;&lt;: *defaults\nx: a &lt; b\ny: 1"},
      {"{{.IMAGE | TrimPrefix \"v\" | ToUpper}}", {{"IMAGE", "v1.2-rc"}}, "1.2-RC"},
      {"{{index . \"odd-name\"}}", {{"odd-name", "ok"}}, "ok"},
      {"{{.NUL}}", {{"NUL", std::string("a\0b", 3)}}, "a\xEF\xBF\xBD" "b"},
  };
  // In the pipeline case the piped value becomes the last argument: "v1.2-rc" loses its prefix to
  // give "1.2-rc", then becomes "1.2-RC". The NUL case passes the length 3 explicitly, because a
  // string built from the bare literal would end after "a".
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = render(c.text, c.vars);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Template, OutputBeforeAFailingActionIsWritten) {
  auto t = Template::parse("config", "head {{.A}}\n{{ToUpper .MISSING}} tail", manifestFunctions());
  ASSERT_TRUE(t.has_value());
  std::ostringstream out;
  auto r = t->execute(out, {{"A", "x"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(out.str(), "head x\n");
  // Columns count from 0 within the line: the braces take 0 and 1, ToUpper 2 to 8, the space 9, so
  // .MISSING starts at 10.
  EXPECT_EQ(r.error().message,
            "template: config:2:10: executing \"config\" at <.MISSING>: invalid value; expected string");
}

TEST(Template, ManifestFunctionsAreUnknownWithoutTheTable) {
  // The third argument replaces the helper's default table with an empty one. The name is then
  // rejected while parsing, which is why the message has a line but no column.
  auto r = render("{{.A | ToUpper}}", {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "template: config:1: function \"ToUpper\" not defined");
}

TEST(Template, CustomFunctionsAndTheirErrors) {
  FunctionTable fns = {
      {"Fail", {1, [](std::span<const std::string> a) -> std::expected<std::string, std::string> {
                  return std::unexpected("bad " + a[0]);
                }}},
      {"Join", {2, [](std::span<const std::string> a) -> std::expected<std::string, std::string> {
                  // Indexing both elements relies on the arity of 2 being checked before the call;
                  // the one-argument case below pins that check.
                  return a[0] + a[1];
                }}},
  };
  // Join returns "<>", and escaping applies to that result, so literal and variable text come out
  // escaped alike.
  auto ok = render("{{Join \"<\" .A}}", {{"A", ">"}}, fns);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "&lt;&gt;");
  auto bad = render("x{{.A | Fail}}", {{"A", "y"}}, fns);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "template: config:1:8: executing \"config\" at <Fail>: error calling Fail: bad y");
  auto arity = render("{{Join \"a\"}}", {}, fns);
  ASSERT_FALSE(arity.has_value());
  EXPECT_EQ(arity.error().message,
            "template: config:1:2: executing \"config\" at <Join>: wrong number of args for Join: want 2 got 1");
}

TEST(Template, ReplaceStopsAfterAThousand) {
  std::string s(1500, 'a');
  // Of the 1500 letters the first 1000 are replaced and the last 500 stay as they were.
  auto r = render("{{.S | Replace \"a\" \"b\"}}", {{"S", s}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::string(1000, 'b') + std::string(500, 'a'));
}

TEST(Template, ReusableAndConsistentAcrossExecutions) {
  auto t = Template::parse("config", "<a title={{.A}}>{{.A}}</a>", manifestFunctions());
  ASSERT_TRUE(t.has_value());
  // The same value meets two contexts: in the unquoted attribute the space of "x y" must become
  // &#32;, or it would end the value, while in the text it stays a space.
  for (const char* v : {"x y", "<z>", ""}) {
    std::ostringstream out;
    ASSERT_TRUE(t->execute(out, {{"A", v}}).has_value());
    std::ostringstream want;
    want << "<a title=" << (std::string(v) == "x y" ? "x&#32;y" : std::string(v) == "<z>" ? "&lt;z&gt;" : "")
         << ">" << (std::string(v) == "<z>" ? "&lt;z&gt;" : v) << "</a>";
    EXPECT_EQ(out.str(), want.str());
  }
  // An escaping failure is reported by every execution, and nothing is written.
  auto bad = Template::parse("config", "<a {{.A}}", {});
  ASSERT_TRUE(bad.has_value());
  // The first pass runs the escaping and the second reads its stored failure; both must give the
  // same message.
  for (int i = 0; i < 2; ++i) {
    std::ostringstream out;
    auto r = bad->execute(out, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(r.error().message,
              "html/template:config: ends in a non-text context: {stateAttrName delimNone urlPartNone "
              "jsCtxRegexp attrNone elementNone <nil>}");
  }
}

TEST(Template, ConcurrentFirstExecutions) {
  auto t = Template::parse("config", "{{range $k, $v := .}}<p title=\"{{$k}}\">{{$v}}</p>{{end}}", {});
  ASSERT_TRUE(t.has_value());
  Variables vars = {{"a", "1&2"}, {"b", "'"}};
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // its own element.
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (auto& o : outs)
    threads.emplace_back([&t, &vars, &o] {
      std::ostringstream out;
      if (t->execute(out, vars)) o = out.str();
    });
  // Joining first makes the writes visible to the checks below. A failed execution leaves its
  // element empty and so fails the comparison. Variables is an ordered map, hence "a" before "b".
  for (auto& th : threads) th.join();
  for (auto& o : outs) EXPECT_EQ(o, "<p title=\"a\">1&amp;2</p><p title=\"b\">&#39;</p>");
}

TEST(Template, LargeOutputIsComplete) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line {{.A}} " + std::to_string(i) + "\n";
  auto r = render(text, {{"A", "value+"}});
  ASSERT_TRUE(r.has_value());
  std::string want;
  // The line number in each expected line makes a lost, repeated or reordered piece of output show
  // up.
  for (int i = 0; i < 5000; ++i) want += "line value&#43; " + std::to_string(i) + "\n";
  EXPECT_EQ(*r, want);
}

TEST(Template, DeepButBoundedRecursion) {
  // Recursion deeper than one machine stack segment of the executor.
  std::string s(2500, 'x');
  // Each level prints one dot and passes on the text without its first byte: "xx", then "x", then
  // "", which is false and ends the recursion. 2500 bytes thus give 2500 dots.
  auto r = render("{{define \"r\"}}{{if .}}.{{template \"r\" slice . 1}}{{end}}{{end}}{{template \"r\" .S}}",
                  {{"S", s}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, std::string(2500, '.'));
}

TEST(Template, ElseWithChains) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{with .NONE}}a{{else with .B}}b={{.}}{{else}}c{{end}}", "b=&lt;"},
      {"{{with .NONE}}a{{else with .EMPTY}}b{{else}}c{{end}}", "c"},
      {"{{with .B}}a={{.}}{{else with .NONE}}b{{end}}", "a=&lt;"},
  };
  // NONE is absent and EMPTY is present but empty; both count as false and move on to the next
  // branch. A branch that is taken rebinds the dot, so {{.}} prints B, escaped.
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = render(c.text, {{"B", "<"}, {"EMPTY", ""}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  // "else with" continues a with, not an if.
  auto bad = render("{{if .NONE}}a{{else with .B}}{{.}}{{end}}", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "template: config:1: unexpected <with> in else");
}

TEST(Template, MovedTemplateStillWorks) {
  auto t = Template::parse("config", "{{.A}}", {});
  ASSERT_TRUE(t.has_value());
  // The move happens before any execution, so the escaping first runs through the new owner.
  Template moved = std::move(*t);
  std::ostringstream out;
  ASSERT_TRUE(moved.execute(out, {{"A", "&"}}).has_value());
  EXPECT_EQ(out.str(), "&amp;");
}

}  // namespace
}  // namespace quorvane::tmpl
