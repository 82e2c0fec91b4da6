/*
 * Checks how lock waits and lock holders are read and written as text, then takes the two locks
 * themselves, one on a directory and one on a Redis key. The directory tests keep a first lock in
 * this same process while a second take runs, and the key tests start a Redis server and plant the
 * key that stands in the way. A take answers in two layers: the Result tells whether it failed,
 * and for a directory the pointer inside tells whether a lock is held at all.
 */
#include "store/locks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/log.h"
#include "world/redis_server.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// For the empty text and "<no value>" the kept text is that of the default, "10m", and not the
// input. The other rows keep it exactly as given, so "1h30m" and "1.5h" give the same 90 minutes
// but stay different texts.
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

// "10" is refused for its missing unit although "0" passes in the test above. Each message quotes
// the configured text and ends with the same three examples.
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
  // The token is encoded but left out of the description. Comparing with formatLogTime alone would
  // pass for whatever format that function used, so the next check pins the shape of date and
  // time.
  EXPECT_EQ(read.describe(), "build-7.example pid 4242 since " + formatLogTime(1700000000));
  EXPECT_THAT(read.describe(), MatchesRegex(".* since [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  // A value some other writer left: the parts that cannot be read show as "?".
  EXPECT_EQ(decodeLockHolder("maintenance by ops").describe(), "? pid ? since ?");
  // A number must be read whole: "12x" gives "?" and not 12, while the readable host is still
  // shown.
  EXPECT_EQ(decodeLockHolder("host=h pid=12x").describe(), "h pid ? since ?");
}

class WorkDirectoryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quorvane-lock-test-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // directory name.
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
  // Success alone does not prove that the directory is held, because a take can succeed with a
  // null pointer, as ADirectoryThatCannotBeOpenedIsNotLocked shows.
  ASSERT_NE(*first, nullptr);

  ::testing::internal::CaptureStderr();
  auto immediate = WorkDirectoryLock::take(directory, LockWait{0ms, "0s"});
  // The steady clock is never set back, so a change of the system time cannot distort the measured
  // wait.
  auto begin = std::chrono::steady_clock::now();
  auto waited = WorkDirectoryLock::take(directory, LockWait{300ms, "300ms"}, 50ms);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  // Both takes run inside one capture, and MatchesRegex must match the whole text, so a second
  // line from either taker would fail the check below.
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(immediate);
  EXPECT_EQ(immediate.error().message,
            "Could not take the work directory " + directory + " within 0s: in use by another run");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message,
            "Could not take the work directory " + directory + " within 300ms: in use by another run");
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(elapsed, 300ms);
  // Announced once, by the taker that waited; the one that did not wait says nothing.
  EXPECT_THAT(log, MatchesRegex("[0-9/]+ [0-9:]+ Waiting for the work directory " + directory +
                                ", in use by another run\n"));
  EXPECT_TRUE(std::filesystem::is_empty(directory));

  // Destroying the lock object releases the directory before reset returns, which is why a take
  // with no wait succeeds right after it.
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

// The longest lockWait the reader accepts: a deadline that wrapped past the
// clock's end would give up at once; the taker waits for the holder instead.
LockWait longestLockWait() {
  // This is 2^63 - 1 nanoseconds: 2562047 * 3600 + 47 * 60 + 16 = 9223372036 seconds and the
  // fraction. Adding it to a positive time counted in 64-bit nanoseconds overflows.
  auto wait = parseLockWait("2562047h47m16.854775807s");
  EXPECT_TRUE(wait) << wait.error().message;
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
  // above and a default wait is returned.
  return wait ? *wait : LockWait{};
}

TEST_F(WorkDirectoryLockTest, TheLongestWaitWaitsForTheHolder) {
  auto first = WorkDirectoryLock::take(directory, LockWait{0ms, "0s"});
  ASSERT_TRUE(first && *first);
  std::thread holder([&] {
    std::this_thread::sleep_for(300ms);
    first->reset();
  });
  ::testing::internal::CaptureStderr();
  auto waited = WorkDirectoryLock::take(directory, longestLockWait(), 20ms);
  (void)::testing::internal::GetCapturedStderr();
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would end
  // the process through std::terminate.
  holder.join();
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_NE(*waited, nullptr);
}

TEST(NamespaceLock, TheLongestWaitWaitsForTheHolder) {
  auto server = testing::RedisServer::start();
  ASSERT_TRUE(server) << server.error().message;
  auto address = redisAddressFromOption((*server)->address());
  ASSERT_TRUE(address) << address.error().message;
  // Another run's lock, whose lease ends in a moment.
  const std::string other = "host=elsewhere pid=4242 since=1700000000 token=0123";
  // Nobody releases this key; the server drops it after 500 ms. A failed command becomes an empty
  // string here, which cannot equal "OK".
  ASSERT_EQ((*server)->command({"set", "quorvane-lock/dev", other, "px", "500"}).value_or(""), "OK");
  ::testing::internal::CaptureStderr();
  auto taken = NamespaceLock::take(*address, "dev", longestLockWait(),
                                   LeaseTiming{15000ms, 5000ms, 20ms});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(taken) << taken.error().message;
  // Proves that the taker met the other run's lock; without this the test would also pass if the
  // key had expired before the take.
  EXPECT_THAT(log, HasSubstr("Waiting for the deployment lock of dev, held by elsewhere pid 4242"));
  EXPECT_EQ((*server)->command({"get", "quorvane-lock/dev"}).value_or(""),
            encodeLockHolder((*taken)->holder()));
  (*taken)->release();
}

// The lock's key holding a value of another type: the refusal names it.
TEST(NamespaceLock, AKeyOfTheWrongTypeIsNamed) {
  auto server = testing::RedisServer::start();
  ASSERT_TRUE(server) << server.error().message;
  auto address = redisAddressFromOption((*server)->address());
  ASSERT_TRUE(address) << address.error().message;
  // rpush makes the key a list, and "1" is the list's new length.
  ASSERT_EQ((*server)->command({"rpush", "quorvane-lock/dev", "x"}).value_or(""), "1");
  auto taken = NamespaceLock::take(*address, "dev", LockWait{0ms, "0s"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message,
            "Could not take the deployment lock of dev: WRONGTYPE Operation against a key holding "
            "the wrong kind of value (key quorvane-lock/dev)");
}

}  // namespace
}  // namespace quorvane
