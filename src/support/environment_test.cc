/*
 * Checks that a variable set to "" stays distinct from one that is unset.
 */
#include "support/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quorvane {
namespace {

// Each variable is set or removed first, so the environment inherited by the test run cannot
// change the outcome.
TEST(EnvironmentValue, SetEmptyUnsetAndUnnamed) {
  ::setenv("QUORVANE_TEST_SET", "a=b", 1);
  ::setenv("QUORVANE_TEST_EMPTY", "", 1);
  ::unsetenv("QUORVANE_TEST_UNSET");
  EXPECT_EQ(environmentValue("QUORVANE_TEST_SET"), "a=b");
  EXPECT_EQ(environmentValue("QUORVANE_TEST_EMPTY"), "");
  EXPECT_EQ(environmentValue("QUORVANE_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(environmentValue(""), std::nullopt);
}

}  // namespace
}  // namespace quorvane
