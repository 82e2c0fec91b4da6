// The Redis state store against a real redis-server (tests/world).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "store/state.h"
#include "world/redis_server.h"
#include "world/servers.h"

namespace quorvane {
namespace {

using testing::RedisServer;
using testing::SilentServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RedisStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RedisServer::start();
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
    auto opened = NewRedisState(server->address());
    ASSERT_TRUE(opened) << opened.error().message;
    state = std::move(*opened);
  }

  std::string serverCommand(const std::vector<std::string>& words) {
    auto reply = server->command(words);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : "";
  }

  std::unique_ptr<RedisServer> server;
  std::unique_ptr<State> state;
};

TEST_F(RedisStateTest, SetThenGetAndMissingKey) {
  std::string key = stateKey("dev", "git@example.com:team/api.git");
  EXPECT_EQ(key, "quorvane/dev/git@example.com:team/api.git");
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";

  auto missing = state->Get(key);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(state->Set(key, hash));
  auto got = state->Get(key);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, hash);
  // Stored as a plain string with no expiry.
  EXPECT_EQ(serverCommand({"type", key}), "string");
  EXPECT_EQ(serverCommand({"ttl", key}), "-1");

  ASSERT_TRUE(state->Set(key, "fedcba9876543210fedcba9876543210fedcba98"));
  EXPECT_EQ(state->Get(key).value_or("?"), "fedcba9876543210fedcba9876543210fedcba98");
}

TEST_F(RedisStateTest, KeysAndValuesGoOutByteForByte) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"quorvane/dev/with space", "a b"},
      {"quorvane/dev/line\r\nbreak", "*1\r\n$4\r\nping\r\n"},
      {std::string("quorvane/dev/nul\0byte", 21), std::string("v\0\xff", 3)},
      {"quorvane/dev/%s%n%d", "%s%n"},
      {"quorvane/dev/\xc3\xa9\xff\xfe", ""},
  };
  for (const auto& [key, value] : entries) {
    ASSERT_TRUE(state->Set(key, value)) << key;
    // What the server holds, read over a separate connection.
    EXPECT_EQ(serverCommand({"get", key}), value) << key;
    auto got = state->Get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, value) << key;
  }
  EXPECT_EQ(serverCommand({"dbsize"}), std::to_string(entries.size()));
}

TEST_F(RedisStateTest, ClearRemovesOnlyThatNamespace) {
  ASSERT_TRUE(state->Set(stateKey("dev", "ssh://git@host/a.git"), "1"));
  ASSERT_TRUE(state->Set(stateKey("dev", "ssh://git@host/b.git"), "2"));
  ASSERT_TRUE(state->Set(stateKey("dev2", "ssh://git@host/a.git"), "3"));
  ASSERT_TRUE(state->Set("quorvane/dev", "4"));
  ASSERT_TRUE(state->Set("other/dev/x", "5"));

  ::testing::internal::CaptureStderr();
  auto cleared = state->Clear("dev");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cleared) << cleared.error().message;

  EXPECT_THAT(log, HasSubstr(" Removing: quorvane/dev/ssh://git@host/a.git\n"));
  EXPECT_THAT(log, HasSubstr(" Removing: quorvane/dev/ssh://git@host/b.git\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(serverCommand({"exists", "quorvane/dev/ssh://git@host/a.git", "quorvane/dev/ssh://git@host/b.git"}), "0");
  EXPECT_EQ(serverCommand({"get", "quorvane/dev2/ssh://git@host/a.git"}), "3");
  EXPECT_EQ(serverCommand({"get", "quorvane/dev"}), "4");
  EXPECT_EQ(serverCommand({"get", "other/dev/x"}), "5");
}

TEST_F(RedisStateTest, ClearOfEmptyNamespaceLogsNothing) {
  ASSERT_TRUE(state->Set(stateKey("prod", "u"), "1"));
  ::testing::internal::CaptureStderr();
  auto cleared = state->Clear("dev");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(log, "");
  EXPECT_EQ(serverCommand({"dbsize"}), "1");
}

TEST_F(RedisStateTest, ClearLogMasksPasswordsInUrls) {
  const std::string key = stateKey("dev", "https://ci:s3cr3t@git.example.com/team/api.git");
  ASSERT_TRUE(state->Set(key, "1"));
  ::testing::internal::CaptureStderr();
  auto cleared = state->Clear("dev");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_THAT(log, HasSubstr(" Removing: quorvane/dev/https://ci:xxxxx@git.example.com/team/api.git\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(serverCommand({"exists", key}), "0");
}

TEST_F(RedisStateTest, ErrorReplyIsReturned) {
  const std::string key = stateKey("dev", "list");
  ASSERT_EQ(serverCommand({"rpush", key, "x"}), "1");
  auto got = state->Get(key);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, StartsWith("WRONGTYPE"));
  // An error reply leaves the connection usable.
  EXPECT_TRUE(state->Set(stateKey("dev", "other"), "1"));
}

TEST_F(RedisStateTest, ServerGoneAfterCreation) {
  server->kill();
  auto got = state->Get("quorvane/dev/a");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message, "");
  EXPECT_NE(got.error().message, "redis: nil");
  auto set = state->Set("quorvane/dev/a", "1");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message, "");
  EXPECT_FALSE(state->Clear("dev"));
}

TEST_F(RedisStateTest, LargeWriteToDeadServerFailsWithoutSignal) {
  // The first bytes reach a dead peer, which resets the connection; the next
  // write would raise SIGPIPE and kill the process if it were not blocked.
  server->kill();
  auto set = state->Set("quorvane/dev/a", std::string(16 << 20, 'x'));
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message, "");
}

TEST_F(RedisStateTest, CommandTimesOutAfterThreeSeconds) {
  // CLIENT PAUSE holds every client's commands on the server side, for
  // longer than the bound below.
  ASSERT_EQ(serverCommand({"client", "pause", "30000", "all"}), "OK");
  auto begin = std::chrono::steady_clock::now();
  auto got = state->Get("quorvane/dev/a");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "i/o timeout");
  EXPECT_GE(seconds, 2.5);
  EXPECT_LT(seconds, 8.0);  // three seconds, and the pace of a busy machine
  // No retry: the broken connection stays broken.
  EXPECT_FALSE(state->Set("quorvane/dev/a", "1"));
}

TEST(NewRedisState, ConnectionRefused) {
  int port = quorvane::testing::freePort();
  ASSERT_NE(port, 0);
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto opened = NewRedisState(address);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "dial tcp " + address + ": connection refused");
}

TEST(NewRedisState, SilentServerTimesOut) {
  auto silent = SilentServer::start();
  ASSERT_TRUE(silent) << silent.error().message;
  auto begin = std::chrono::steady_clock::now();
  auto opened = NewRedisState((*silent)->address());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "i/o timeout");
  EXPECT_GE(seconds, 2.5);
  EXPECT_LT(seconds, 8.0);
}

TEST(NewRedisState, PasswordServerRefusesPing) {
  auto started = RedisServer::start({"--requirepass", "letmein"});
  ASSERT_TRUE(started) << started.error().message;
  auto opened = NewRedisState((*started)->address());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "NOAUTH Authentication required.");
}

TEST(NewRedisState, MalformedAddresses) {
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
    auto opened = NewRedisState(c.address);
    ASSERT_FALSE(opened) << c.address;
    EXPECT_EQ(opened.error().message, c.error);
  }
}

TEST(NewRedisState, BracketedAndEmptyHosts) {
  auto started = RedisServer::start({"--bind", "127.0.0.1 ::1"});
  ASSERT_TRUE(started) << started.error().message;
  std::string port = std::to_string((*started)->port());
  for (const std::string& address : {"localhost:" + port, ":" + port, "[::1]:" + port}) {
    auto opened = NewRedisState(address);
    EXPECT_TRUE(opened) << address << ": " << (opened ? "" : opened.error().message);
  }
}


// A store held in memory; a key listed in `failing` fails to read.
class MemoryStore final : public State {
 public:
  std::map<std::string, std::string> entries;
  std::string failing;
  int reads = 0;

  Result<void> Clear(const std::string&) override { return fail("not used"); }
  Result<std::optional<std::string>> Get(const std::string& key) override {
    ++reads;
    if (key == failing) return fail("i/o timeout");
    auto found = entries.find(key);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
  Result<void> Set(const std::string& key, const std::string& value) override {
    entries[key] = value;
    return {};
  }
  Result<std::vector<std::string>> Keys(const std::string& namespaceName) override {
    std::vector<std::string> keys;
    for (const auto& entry : entries) {
      if (entry.first.starts_with("quorvane/" + namespaceName + "/")) keys.push_back(entry.first);
    }
    return keys;
  }
};

std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> messages;
  std::size_t begin = 0;
  while (begin < log.size()) {
    std::size_t end = log.find('\n', begin);
    messages.push_back(log.substr(begin + 20, end - begin - 20));  // after "YYYY/MM/DD HH:MM:SS "
    begin = end + 1;
  }
  return messages;
}

// The masking of the clear-state log is redactUrl's: a password in the URL at
// the key's end becomes "xxxxx", nothing else changes. (The store's own
// masking, which this replaced, gave the same text for every key here.)
TEST(DryRunState, ClearListsTheKeysWithPasswordsMaskedAndRemovesNothing) {
  auto memory = std::make_unique<MemoryStore>();
  MemoryStore& store = *memory;
  store.entries = {
      {"quorvane/dev/https://ci:s3cr3t@git.example.com/team/api.git", "1"},
      {"quorvane/dev/https://ci:p@ss:w@rd@git.example.com/a.git", "2"},  // host after the last "@"
      {"quorvane/dev/https://ci@git.example.com/b.git", "3"},            // no password
      {"quorvane/dev/https://git.example.com/c@d.git", "4"},             // "@" in the path
      {"quorvane/dev/git@example.com:team/e.git", "5"},                  // short SSH form
      {"quorvane/dev/ssh://:token@host:2222/f.git", "6"},                // empty user
      {"quorvane/dev/https://u:x@h?q=a:b@c", "7"},                       // query ends the authority
      {"quorvane/prod/https://ci:s3cr3t@git.example.com/team/api.git", "8"},
  };
  auto view = NewDryRunState(std::move(memory));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(view->Clear("dev"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(logMessages(log),
              ElementsAre("Would remove: quorvane/dev/git@example.com:team/e.git",
                          "Would remove: quorvane/dev/https://ci:xxxxx@git.example.com/a.git",
                          "Would remove: quorvane/dev/https://ci:xxxxx@git.example.com/team/api.git",
                          "Would remove: quorvane/dev/https://ci@git.example.com/b.git",
                          "Would remove: quorvane/dev/https://git.example.com/c@d.git",
                          "Would remove: quorvane/dev/https://u:xxxxx@h?q=a:b@c",
                          "Would remove: quorvane/dev/ssh://:xxxxx@host:2222/f.git"));
  EXPECT_EQ(store.entries.size(), 8u);
}

TEST(DryRunState, AMissingKeyIsAnEmptyValueAndWritesStayInTheView) {
  auto memory = std::make_unique<MemoryStore>();
  MemoryStore& store = *memory;
  store.entries = {{"quorvane/dev/a", "1111"}};
  store.failing = "quorvane/dev/broken";
  auto view = NewDryRunState(std::move(memory));

  auto missing = view->Get("quorvane/dev/b");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_EQ(view->Get("quorvane/dev/a").value_or(std::nullopt), "1111");

  // Written to the view only: later reads see it, the store never does.
  ASSERT_TRUE(view->Set("quorvane/dev/b", "2222"));
  ASSERT_TRUE(view->Set("quorvane/dev/a", "3333"));
  EXPECT_EQ(view->Get("quorvane/dev/b").value_or(std::nullopt), "2222");
  EXPECT_EQ(view->Get("quorvane/dev/a").value_or(std::nullopt), "3333");
  EXPECT_EQ(store.entries, (std::map<std::string, std::string>{{"quorvane/dev/a", "1111"}}));

  // A failed read is an error, never "no entry".
  auto broken = view->Get("quorvane/dev/broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "i/o timeout");
}

}  // namespace
}  // namespace quorvane
