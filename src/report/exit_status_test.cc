/*
 * Checks the plan's exit status with no change, with each kind of change alone and with all
 * together.
 */
#include "report/exit_status.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(DetailedExitStatus, ThreeWhenAnythingWouldChangeZeroWhenNothing) {
  struct Case {
    const char* what;
    PlanChanges changes;
    int status;
  };
  // The values follow PlanChanges' field order; the literal 0 and 3 make a changed constant fail
  // here.
  const Case cases[] = {
      {"nothing", {}, 0},
      {"a manifest", {1, 0, 0, false}, 3},
      {"a repository", {0, 1, 0, false}, 3},
      {"an object to prune", {0, 0, 1, false}, 3},
      {"the namespace", {0, 0, 0, true}, 3},
      {"all of them", {4, 2, 7, true}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(detailedExitStatus(c.changes), c.status) << c.what;
}

}  // namespace
}  // namespace quorvane
