// Helpers for the table-driven tests of the template engine: each case is a
// template, the output expected with the shared fixture variables, and the
// expected error (parse, escaping or execution), empty when none.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "template/template.h"

namespace quorvane::tmpl::testing {

struct Case {
  const char* text;
  const char* out;
  const char* err;
};

// Values chosen to hit every character the text escaper changes.
inline const Variables& fixture() {
  static const Variables v = {{"A", "a+b"}, {"Q", "say \"hi\" <b> & 'x'"}, {"E", ""}, {"N", "42"}, {"F", "x"}};
  return v;
}

inline void runCase(const Case& c) {
  SCOPED_TRACE(c.text);
  auto t = Template::parse("config", c.text, manifestFunctions());
  if (!t) {
    EXPECT_EQ(t.error().message, c.err);
    EXPECT_STREQ(c.out, "");
    return;
  }
  std::ostringstream out;
  auto r = t->execute(out, fixture());
  EXPECT_EQ(out.str(), c.out);
  EXPECT_EQ(r ? std::string() : r.error().message, c.err);
}

}  // namespace quorvane::tmpl::testing
