#include "store/locks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "support/log.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(ParseLockWait, DefaultsToTenMinutesAndKeepsTheConfiguredText) {
  const std::tuple<std::string, std::chrono::milliseconds, std::string> cases[] = {
      {"", 10min, "10m"},
      {"<no value>", 10min, "10m"},
      {"0s", 0ms, "0s"},
      {"0", 0ms, "0"},
      {"90s", 90s, "90s"},
      {"1h30m", 90min, "1h30m"},
      {"1.5h", 90min, "1.5h"},
      {"1ns", 1ms, "1ns"},  // rounded up: a limit that is not zero still waits
  };
  for (const auto& [configured, limit, text] : cases) {
    auto wait = parseLockWait(configured);
    ASSERT_TRUE(wait) << configured << ": " << wait.error().message;
    EXPECT_EQ(wait->limit, limit) << configured;
    EXPECT_EQ(wait->text, text) << configured;
  }
}

TEST(ParseLockWait, InvalidTextIsAConfigurationError) {
  const std::pair<std::string, std::string> cases[] = {
      {"10", "Invalid lockWait \"10\": missing unit in duration \"10\"; write it as \"90s\", \"10m\" or \"1h30m\""},
      {"1d", "Invalid lockWait \"1d\": unknown unit \"d\" in duration \"1d\"; write it as \"90s\", \"10m\" or \"1h30m\""},
      {"soon", "Invalid lockWait \"soon\": invalid duration \"soon\"; write it as \"90s\", \"10m\" or \"1h30m\""},
      {"-1m", "Invalid lockWait \"-1m\": it must not be negative; write it as \"90s\", \"10m\" or \"1h30m\""},
  };
  for (const auto& [configured, error] : cases) {
    auto wait = parseLockWait(configured);
    ASSERT_FALSE(wait) << configured;
    EXPECT_EQ(wait.error().message, error);
  }
}

TEST(LockHolder, ValueRoundTripsAndDescribesInLogTime) {
  const LockHolder holder{"build-7.example", 4242, 1700000000, "0123abcd"};
  const std::string value = encodeLockHolder(holder);
  EXPECT_EQ(value, "host=build-7.example pid=4242 since=1700000000 token=0123abcd");
  const LockHolder read = decodeLockHolder(value);
  EXPECT_EQ(read.host, holder.host);
  EXPECT_EQ(read.pid, holder.pid);
  EXPECT_EQ(read.since, holder.since);
  EXPECT_EQ(read.token, holder.token);
  EXPECT_EQ(read.describe(), "build-7.example pid 4242 since " + formatLogTime(1700000000));
  EXPECT_THAT(read.describe(), MatchesRegex(".* since [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  // A value some other writer left: the parts that cannot be read show as "?".
  EXPECT_EQ(decodeLockHolder("maintenance by ops").describe(), "? pid ? since ?");
  EXPECT_EQ(decodeLockHolder("host=h pid=12x").describe(), "h pid ? since ?");
}

class WorkDirectoryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvane-lock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory); }
  std::string directory;
};

// flock conflicts between two opens of the directory even in one process, so
// a second taker here behaves as a second run would.
TEST_F(WorkDirectoryLockTest, SecondTakerWaitsThenTimesOutWithoutAddingFiles) {
  auto first = WorkDirectoryLock::take(directory, LockWait{0ms, "0s"});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_NE(*first, nullptr);

  ::testing::internal::CaptureStderr();
  auto immediate = WorkDirectoryLock::take(directory, LockWait{0ms, "0s"});
  auto begin = std::chrono::steady_clock::now();
  auto waited = WorkDirectoryLock::take(directory, LockWait{300ms, "300ms"}, 50ms);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(immediate);
  EXPECT_EQ(immediate.error().message,
            "Could not take the work directory " + directory + " within 0s: in use by another run");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message,
            "Could not take the work directory " + directory + " within 300ms: in use by another run");
  EXPECT_GE(elapsed, 300ms);
  // Announced once, by the taker that waited; the one that did not wait says nothing.
  EXPECT_THAT(log, MatchesRegex("[0-9/]+ [0-9:]+ Waiting for the work directory " + directory +
                                ", in use by another run\n"));
  EXPECT_TRUE(std::filesystem::is_empty(directory));

  first->reset();
  auto after = WorkDirectoryLock::take(directory, LockWait{0ms, "0s"});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_NE(*after, nullptr);
}

TEST_F(WorkDirectoryLockTest, ADirectoryThatCannotBeOpenedIsNotLocked) {
  auto missing = WorkDirectoryLock::take(directory + "/missing", LockWait{0ms, "0s"});
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, nullptr);
}

}  // namespace
}  // namespace quorvane
