#include "store/dry_run_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "world/memory_store.h"

namespace quorvane {
namespace {

using testing::MemoryStore;
using ::testing::ElementsAre;

// A dry run sees its own writes and removals as a real run would see them
// on the server, and the store underneath is only read.
TEST(DryRunStore, ReadsAndListsThroughItsOwnChanges) {
  auto memory = std::make_unique<MemoryStore>();
  MemoryStore& store = *memory;
  store.values = {{"p/c", "3"}, {"p/a", "1"}, {"p/b", "2"}, {"q/x", "9"}};
  auto view = newDryRunStore(std::move(memory));

  ASSERT_TRUE(view->remove("p/b"));
  ASSERT_EQ(view->write("p/z", "26"), true);
  ASSERT_EQ(view->write("p/d", "4"), true);
  ASSERT_EQ(view->write("p/a", "one"), true);
  ASSERT_EQ(view->write("q/y", "10"), true);
  EXPECT_EQ(view->read("p/b").value(), std::nullopt);
  EXPECT_EQ(view->read("p/a").value()->value, "one");
  EXPECT_EQ(view->read("p/c").value()->value, "3");
  // The store's keys in its order, then the added ones sorted.
  EXPECT_THAT(view->list("p/").value(), ElementsAre("p/a", "p/c", "p/d", "p/z"));
  // Written again after a removal, a key is back.
  ASSERT_EQ(view->write("p/b", "two"), true);
  EXPECT_THAT(view->list("p/").value(), ElementsAre("p/a", "p/b", "p/c", "p/d", "p/z"));

  EXPECT_EQ(store.values, (std::map<std::string, std::string>{
                              {"p/a", "1"}, {"p/b", "2"}, {"p/c", "3"}, {"q/x", "9"}}));
  EXPECT_EQ(store.changes, 0);
}

TEST(DryRunStore, ConditionsAreCheckedAgainstWhatTheViewReads) {
  auto memory = std::make_unique<MemoryStore>();
  memory->values = {{"k", "stored"}};
  auto view = newDryRunStore(std::move(memory));

  EXPECT_EQ(view->write("k", "x", WriteCondition::absent()), false);
  EXPECT_EQ(view->write("new", "x", WriteCondition::absent()), true);
  EXPECT_EQ(view->write("new", "y", WriteCondition::absent()), false);

  const std::string stored = view->read("k").value()->revision;
  EXPECT_EQ(view->write("k", "mine", WriteCondition::unchanged(stored)), true);
  // The view's own write has a revision of its own: the old one is stale.
  EXPECT_EQ(view->write("k", "again", WriteCondition::unchanged(stored)), false);
  const std::string mine = view->read("k").value()->revision;
  EXPECT_NE(mine, stored);
  EXPECT_EQ(view->write("k", "again", WriteCondition::unchanged(mine)), true);
  EXPECT_EQ(view->read("k").value()->value, "again");
  ASSERT_TRUE(view->remove("k"));
  EXPECT_EQ(view->write("k", "late", WriteCondition::unchanged(mine)), false);
}

TEST(DryRunStore, ReadErrorsOfTheStoreAreErrors) {
  auto memory = std::make_unique<MemoryStore>();
  memory->failing = "broken";
  auto view = newDryRunStore(std::move(memory));
  auto read = view->read("broken");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "i/o timeout");
  auto conditional = view->write("broken", "x", WriteCondition::absent());
  ASSERT_FALSE(conditional);
  EXPECT_EQ(conditional.error().message, "i/o timeout");
}

}  // namespace
}  // namespace quorvane
