/*
 * Checks envToMap on hand-written lists, where order and odd entries can be controlled, and once
 * on the real process environment.
 */
#include "env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quorvane {
namespace {

TEST(EnvToMap, ReadsEntriesInOrder) {
  const char* entries[] = {"A=1",     "URL=x=y", "EMPTY=", "NOEQUALS", "=nameless",
                           "A=2",     "B= spaced value ", nullptr};
  // "=nameless" is kept under an empty name, while "NOEQUALS" is dropped.
  tmpl::Variables expected = {
      {"A", "2"}, {"URL", "x=y"}, {"EMPTY", ""}, {"", "nameless"}, {"B", " spaced value "}};
  EXPECT_EQ(envToMap(entries), expected);
}

TEST(EnvToMap, NoEntries) {
  const char* entries[] = {nullptr};
  EXPECT_TRUE(envToMap(entries).empty());
  EXPECT_TRUE(envToMap(nullptr).empty());
}

TEST(EnvToMap, ReadsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("QUORVANE_ENV_TEST", "a=b+c", 1), 0);
  tmpl::Variables variables = envToMap();
  ::unsetenv("QUORVANE_ENV_TEST");
  // The variable is already unset here; the map still has it because it holds copies.
  ASSERT_TRUE(variables.contains("QUORVANE_ENV_TEST"));
  EXPECT_EQ(variables.at("QUORVANE_ENV_TEST"), "a=b+c");
  EXPECT_FALSE(envToMap().contains("QUORVANE_ENV_TEST"));
}

}  // namespace
}  // namespace quorvane
