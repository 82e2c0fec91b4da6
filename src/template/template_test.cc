#include "template/template.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvane::tmpl {
namespace {

TEST(Template, Smoke) {
  auto t = Template::parse("config", "a {{.A}}", manifestFunctions());
  ASSERT_TRUE(t.has_value());
  std::ostringstream out;
  ASSERT_TRUE(t->execute(out, {{"A", "b"}}).has_value());
  EXPECT_EQ(out.str(), "a b");
}

}  // namespace
}  // namespace quorvane::tmpl
