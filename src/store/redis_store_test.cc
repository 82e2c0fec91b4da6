// The Redis store against a real redis-server (tests/world).
#include "store/redis_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "store/dry_run_store.h"
#include "store/state.h"
#include "world/memory_store.h"
#include "world/redis_server.h"
#include "world/servers.h"

namespace quorvane {
namespace {

using testing::logLinesOf;
using testing::RedisServer;
using testing::SilentServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The store over the text of a -redis option.
Result<std::unique_ptr<KeyValueStore>> openStore(const std::string& option) {
  auto address = redisAddressFromOption(option);
  if (!address) return std::unexpected(address.error());
  return openRedisStore(*address);
}

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RedisServer::start();
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
    auto opened = openStore(server->address());
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
  }

  std::string serverCommand(const std::vector<std::string>& words) {
    auto reply = server->command(words);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : "";
  }

  std::string valueOf(const std::string& key) {
    auto got = store->read(key);
    if (!got) return "error: " + got.error().message;
    return *got ? (*got)->value : "(none)";
  }

  std::unique_ptr<RedisServer> server;
  std::unique_ptr<KeyValueStore> store;
};

TEST_F(RedisStoreTest, WriteThenReadAndMissingKey) {
  const std::string key = "quorvane/dev/git@example.com:team/api.git";
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";

  auto missing = store->read(key);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_EQ(store->write(key, hash), true);
  EXPECT_EQ(valueOf(key), hash);
  // Stored as a plain string with no expiry.
  EXPECT_EQ(serverCommand({"type", key}), "string");
  EXPECT_EQ(serverCommand({"ttl", key}), "-1");

  ASSERT_EQ(store->write(key, "fedcba9876543210fedcba9876543210fedcba98"), true);
  EXPECT_EQ(valueOf(key), "fedcba9876543210fedcba9876543210fedcba98");
  ASSERT_TRUE(store->remove(key));
  ASSERT_TRUE(store->remove(key));  // gone already: no error
  EXPECT_EQ(serverCommand({"exists", key}), "0");
}

TEST_F(RedisStoreTest, KeysAndValuesGoOutByteForByte) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"quorvane/dev/with space", "a b"},
      {"quorvane/dev/line\r\nbreak", "*1\r\n$4\r\nping\r\n"},
      {std::string("quorvane/dev/nul\0byte", 21), std::string("v\0\xff", 3)},
      {"quorvane/dev/%s%n%d", "%s%n"},
      {"quorvane/dev/\xc3\xa9\xff\xfe", ""},
  };
  for (const auto& [key, value] : entries) {
    ASSERT_EQ(store->write(key, value), true) << key;
    // What the server holds, read over a separate connection.
    EXPECT_EQ(serverCommand({"get", key}), value) << key;
    EXPECT_EQ(valueOf(key), value) << key;
  }
  EXPECT_EQ(serverCommand({"dbsize"}), std::to_string(entries.size()));
}

// The conditions a store kept elsewhere needs for safe writes, here over
// Redis: a value is its own revision.
TEST_F(RedisStoreTest, ConditionalWritesHoldOnlyWhileTheKeyIsAsRead) {
  const std::string key = "quorvane/dev/r";
  ASSERT_EQ(store->write(key, "one", WriteCondition::absent()), true);
  EXPECT_EQ(store->write(key, "two", WriteCondition::absent()), false);
  EXPECT_EQ(valueOf(key), "one");

  auto read = store->read(key);
  ASSERT_TRUE(read && *read);
  const std::string revision = (*read)->revision;
  // Another writer comes between: the write made with the old revision fails.
  ASSERT_EQ(serverCommand({"set", key, "theirs"}), "OK");
  EXPECT_EQ(store->write(key, "mine", WriteCondition::unchanged(revision)), false);
  EXPECT_EQ(valueOf(key), "theirs");
  auto again = store->read(key);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(store->write(key, "mine", WriteCondition::unchanged((*again)->revision)), true);
  EXPECT_EQ(valueOf(key), "mine");
  // A key removed since the read is not unchanged.
  ASSERT_TRUE(store->remove(key));
  EXPECT_EQ(store->write(key, "late", WriteCondition::unchanged("mine")), false);
  EXPECT_EQ(serverCommand({"exists", key}), "0");
}

// A listing is by prefix only: the pattern characters KEYS understands match
// themselves.
TEST_F(RedisStoreTest, ListGivesTheKeysOfThePrefixOnly) {
  for (const std::string key : {"quorvane/dev/a", "quorvane/dev/b", "quorvane/dev2/a", "quorvane/dev",
                                "quorvane-objects/dev/local", "p*x/1", "p?x/2", "p[x]/3", "pyx/4"}) {
    ASSERT_EQ(store->write(key, "v"), true) << key;
  }
  EXPECT_THAT(store->list("quorvane/dev/").value(),
              UnorderedElementsAre("quorvane/dev/a", "quorvane/dev/b"));
  EXPECT_THAT(store->list("p*x/").value(), ElementsAre("p*x/1"));
  EXPECT_THAT(store->list("p?x/").value(), ElementsAre("p?x/2"));
  EXPECT_THAT(store->list("p[x]/").value(), ElementsAre("p[x]/3"));
  EXPECT_THAT(store->list("quorvane/none/").value(), IsEmpty());
}

// A key of another type is refused by the server with a reply that names no
// key: the error names it, its password masked.
TEST_F(RedisStoreTest, AKeyOfTheWrongTypeIsNamed) {
  const std::string key = "quorvane/dev/https://ci:s3cr3t@git.example.com/list.git";
  const std::string shown = "quorvane/dev/https://ci:xxxxx@git.example.com/list.git";
  ASSERT_EQ(serverCommand({"rpush", key, "x"}), "1");
  const std::string wrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
  auto got = store->read(key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, wrongType + " (key " + shown + ")");
  auto unchanged = store->write(key, "1", WriteCondition::unchanged("x"));
  ASSERT_FALSE(unchanged);
  EXPECT_THAT(unchanged.error().message, HasSubstr("(key " + shown + ")"));
  EXPECT_THAT(unchanged.error().message, Not(HasSubstr("s3cr3t")));
  // An error reply leaves the connection usable.
  EXPECT_EQ(store->write("quorvane/dev/other", "1"), true);
}

TEST_F(RedisStoreTest, ServerGoneAfterCreation) {
  server->kill();
  auto got = store->read("quorvane/dev/a");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message, "");
  auto set = store->write("quorvane/dev/a", "1");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message, "");
  EXPECT_FALSE(store->list("quorvane/dev/"));
  EXPECT_FALSE(store->remove("quorvane/dev/a"));
}

TEST_F(RedisStoreTest, LargeWriteToDeadServerFailsWithoutSignal) {
  // The first bytes reach a dead peer, which resets the connection; the next
  // write would raise SIGPIPE and kill the process if it were not blocked.
  server->kill();
  auto set = store->write("quorvane/dev/a", std::string(16 << 20, 'x'));
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message, "");
}

TEST_F(RedisStoreTest, CommandTimesOutAfterThreeSeconds) {
  // CLIENT PAUSE holds every client's commands on the server side.
  ASSERT_EQ(serverCommand({"client", "pause", "5000", "all"}), "OK");
  auto begin = std::chrono::steady_clock::now();
  auto got = store->read("quorvane/dev/a");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "i/o timeout");
  EXPECT_GE(seconds, 2.5);
  EXPECT_LT(seconds, 4.9);
  // No retry: the broken connection stays broken.
  EXPECT_FALSE(store->write("quorvane/dev/a", "1"));
}

// The masking of the clear-state log is redactUrl's: a password in the URL at
// the key's end becomes "xxxxx", nothing else changes; a dry run's view
// removes nothing.
TEST_F(RedisStoreTest, ClearLogsEveryKeyWithItsPasswordMasked) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"https://ci:s3cr3t@git.example.com/team/api.git", "https://ci:xxxxx@git.example.com/team/api.git"},
      {"https://ci:p@ss:w@rd@git.example.com/a.git", "https://ci:xxxxx@git.example.com/a.git"},  // host after the last "@"
      {"https://ci@git.example.com/b.git", "https://ci@git.example.com/b.git"},  // no password
      {"https://git.example.com/c@d.git", "https://git.example.com/c@d.git"},    // "@" in the path
      {"git@example.com:team/e.git", "git@example.com:team/e.git"},              // short SSH form
      {"ssh://:token@host:2222/f.git", "ssh://:xxxxx@host:2222/f.git"},          // empty user
      {"https://u:x@h?q=a:b@c", "https://u:xxxxx@c"},  // the password runs to the last "@"
  };
  DeployedCommits commits(*store, "dev");
  std::vector<std::string> wouldRemove, removing;
  for (const auto& [uri, shown] : keys) {
    ASSERT_TRUE(commits.write(uri, "1"));
    wouldRemove.push_back("Would remove: quorvane/dev/" + shown);
    removing.push_back("Removing: quorvane/dev/" + shown);
  }
  ASSERT_EQ(serverCommand({"set", "quorvane/prod/https://ci:s3cr3t@git.example.com/team/api.git", "8"}), "OK");

  auto dryRun = openStore(server->address());
  ASSERT_TRUE(dryRun) << dryRun.error().message;
  auto view = newDryRunStore(std::move(*dryRun));
  DeployedCommits planned(*view, "dev");
  EXPECT_THAT(logLinesOf([&] { ASSERT_TRUE(planned.clear()); }),
              ::testing::UnorderedElementsAreArray(wouldRemove));
  EXPECT_EQ(serverCommand({"dbsize"}), "8");

  EXPECT_THAT(logLinesOf([&] { ASSERT_TRUE(commits.clear()); }),
              ::testing::UnorderedElementsAreArray(removing));
  EXPECT_EQ(serverCommand({"dbsize"}), "1");
  EXPECT_EQ(serverCommand({"get", "quorvane/prod/https://ci:s3cr3t@git.example.com/team/api.git"}), "8");
}

TEST(OpenRedisStore, ConnectionRefused) {
  int port = quorvane::testing::freePort();
  ASSERT_NE(port, 0);
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto opened = openStore(address);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "dial tcp " + address + ": connection refused");
}

TEST(OpenRedisStore, SilentServerTimesOut) {
  auto silent = SilentServer::start();
  ASSERT_TRUE(silent) << silent.error().message;
  auto begin = std::chrono::steady_clock::now();
  auto opened = openStore((*silent)->address());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "i/o timeout");
  EXPECT_GE(seconds, 2.5);
  EXPECT_LT(seconds, 4.9);
}

TEST(OpenRedisStore, PasswordServerRefusesPing) {
  auto started = RedisServer::start({"--requirepass", "letmein"});
  ASSERT_TRUE(started) << started.error().message;
  auto opened = openStore((*started)->address());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "NOAUTH Authentication required.");
}

TEST(OpenRedisStore, MalformedAddresses) {
  struct Case {
    std::string address, error;
  } cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"", "address : missing port in address"},
      {"::1:6379", "address ::1:6379: too many colons in address"},
      {"127.0.0.1:", "address 127.0.0.1:: invalid port"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:63x", "address 127.0.0.1:63x: invalid port"},
      {"[::1:6379", "address [::1:6379: missing ']' in address"},
  };
  for (const Case& c : cases) {
    auto opened = openStore(c.address);
    ASSERT_FALSE(opened) << c.address;
    EXPECT_EQ(opened.error().message, c.error);
  }
}

TEST(OpenRedisStore, BracketedAndEmptyHosts) {
  auto started = RedisServer::start({"--bind", "127.0.0.1 ::1"});
  ASSERT_TRUE(started) << started.error().message;
  std::string port = std::to_string((*started)->port());
  for (const std::string& address : {"localhost:" + port, ":" + port, "[::1]:" + port}) {
    auto opened = openStore(address);
    EXPECT_TRUE(opened) << address << ": " << (opened ? "" : opened.error().message);
  }
}

}  // namespace
}  // namespace quorvane
