// The deployed commits as a view of the store, and through a dry run's view.
#include "store/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/dry_run_store.h"
#include "world/memory_store.h"

namespace quorvane {
namespace {

using testing::logLinesOf;
using testing::MemoryStore;
using ::testing::ElementsAre;

TEST(DeployedCommits, OneKeyPerRepositoryOfTheNamespace) {
  MemoryStore store;
  DeployedCommits commits(store, "dev");
  EXPECT_EQ(stateKey("dev", "git@example.com:team/api.git"), "quorvane/dev/git@example.com:team/api.git");
  // A missing entry is a success holding nullopt; value() would throw if the read had failed.
  EXPECT_EQ(commits.read("git@example.com:team/api.git").value(), std::nullopt);
  ASSERT_TRUE(commits.write("git@example.com:team/api.git", "0123"));
  ASSERT_TRUE(commits.write("https://h/b.git", "4567"));
  EXPECT_EQ(commits.read("git@example.com:team/api.git").value(), "0123");
  // Comparing the whole map also catches stray or wrongly prefixed keys.
  EXPECT_EQ(store.values, (std::map<std::string, std::string>{
                              {"quorvane/dev/git@example.com:team/api.git", "0123"},
                              {"quorvane/dev/https://h/b.git", "4567"}}));

  // Clearing removes the namespace's keys only, logging each.
  store.values["quorvane/dev2/https://h/b.git"] = "1";
  // Near misses for "quorvane/dev/": this key lacks the closing slash, the one above continues the
  // name, and the one below differs before the first slash.
  store.values["quorvane/dev"] = "2";
  store.values["quorvane-objects/dev/local"] = "3";
  // A failing ASSERT_TRUE in here leaves only the lambda, not the test.
  EXPECT_THAT(logLinesOf([&] { ASSERT_TRUE(commits.clear()); }),
              ElementsAre("Removing: quorvane/dev/git@example.com:team/api.git",
                          "Removing: quorvane/dev/https://h/b.git"));
  // Five keys less the two cleared leaves the three near misses.
  EXPECT_EQ(store.values.size(), 3u);
  // Clearing an already empty namespace succeeds and logs nothing.
  EXPECT_THAT(logLinesOf([&] { ASSERT_TRUE(commits.clear()); }), ::testing::IsEmpty());
}

TEST(DeployedCommits, ThroughADryRunViewNothingChangesInTheStore) {
  auto memory = std::make_unique<MemoryStore>();
  // Taken before the move below: the view then owns the object, but its address stays the same, so
  // the test can still inspect it.
  MemoryStore& store = *memory;
  store.values = {{"quorvane/dev/a", "1111"}, {"quorvane/dev/c", "5555"}};
  // This is the full key that reading "broken" builds.
  store.failing = "quorvane/dev/broken";
  auto view = newDryRunStore(std::move(memory));
  DeployedCommits commits(*view, "dev");

  EXPECT_EQ(commits.read("b").value(), std::nullopt);
  EXPECT_EQ(commits.read("a").value(), "1111");
  // Written to the view only: later reads see it, the store never does.
  ASSERT_TRUE(commits.write("b", "2222"));
  // Unlike "b", "a" already exists in the store, so the view must hide 1111 behind 3333.
  ASSERT_TRUE(commits.write("a", "3333"));
  EXPECT_EQ(commits.read("b").value(), "2222");
  EXPECT_EQ(commits.read("a").value(), "3333");
  // The store's own keys come first, then "b", which exists only in the view; "a" is in both but
  // listed once.
  EXPECT_THAT(logLinesOf([&] { ASSERT_TRUE(commits.clear()); }),
              ElementsAre("Would remove: quorvane/dev/a", "Would remove: quorvane/dev/c",
                          "Would remove: quorvane/dev/b"));
  EXPECT_EQ(store.values, (std::map<std::string, std::string>{{"quorvane/dev/a", "1111"},
                                                              {"quorvane/dev/c", "5555"}}));
  EXPECT_EQ(store.changes, 0);

  // A failed read is an error, never "no entry".
  auto broken = commits.read("broken");
  // Must stop the test on success, since error() is only valid when no value is held.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "i/o timeout");
}

}  // namespace
}  // namespace quorvane
