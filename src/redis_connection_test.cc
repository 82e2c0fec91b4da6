/*
 * Checks parseRedisAddress, which turns an address text and an optional password from the
 * environment into connection parts, against two tables. The first test compares the parts of
 * accepted texts with a Parsed row; the second compares the whole error message of rejected ones.
 * The rows share no state, so a new case is one more row in the table that fits.
 */
#include "redis_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The password is optional because having none must differ from having one, while a missing user
// is simply the empty string. A URL that leaves them out gets port 6379 and database 0.
struct Parsed {
  std::string host;
  int port;
  std::string user;
  std::optional<std::string> password;
  int database;
  std::string shown;
};

TEST(ParseRedisAddress, AcceptsPlainAddressesAndUrls) {
  struct Case {
    std::string text;
    std::optional<std::string> environment;
    Parsed expected;
  };
  const Case cases[] = {
      {"127.0.0.1:6380", std::nullopt, {"127.0.0.1", 6380, "", std::nullopt, 0, "127.0.0.1:6380"}},
      {":6379", std::nullopt, {"localhost", 6379, "", std::nullopt, 0, ":6379"}},
      {"[::1]:7000", std::nullopt, {"::1", 7000, "", std::nullopt, 0, "[::1]:7000"}},
      // The plain form takes its password from the environment only.
      {"redis.local:6379", "envpw", {"redis.local", 6379, "", "envpw", 0, "redis.local:6379"}},
      {"redis://redis.local", std::nullopt, {"redis.local", 6379, "", std::nullopt, 0, "redis.local:6379"}},
      {"redis://redis.local:7001/", std::nullopt, {"redis.local", 7001, "", std::nullopt, 0, "redis.local:7001"}},
      {"redis://:pw@h/3", std::nullopt, {"h", 6379, "", "pw", 3, "h:6379"}},
      {"redis://ci:pw@h:7002/15", std::nullopt, {"h", 7002, "ci", "pw", 15, "h:7002"}},
      {"redis://[::1]:7003/2", std::nullopt, {"::1", 7003, "", std::nullopt, 2, "[::1]:7003"}},
      {"redis://[fe80::1]", std::nullopt, {"fe80::1", 6379, "", std::nullopt, 0, "[fe80::1]:6379"}},
      // A password in the URL wins over the environment's.
      {"redis://:url@h", "env", {"h", 6379, "", "url", 0, "h:6379"}},
      {"redis://h", "env", {"h", 6379, "", "env", 0, "h:6379"}},
      {"redis://ci@h", "env", {"h", 6379, "ci", "env", 0, "h:6379"}},
      // An empty password is no password.
      {"redis://:@h", "env", {"h", 6379, "", "env", 0, "h:6379"}},
      {"redis://h", "", {"h", 6379, "", std::nullopt, 0, "h:6379"}},
      // Percent-encoding, and characters a password may hold as they are.
      {"redis://c%69:p%40ss%2Fw%3Ad@h", std::nullopt, {"h", 6379, "ci", "p@ss/w:d", 0, "h:6379"}},
      {"redis://:a@b:c/d@h:7004/1", std::nullopt, {"h", 7004, "", "a@b:c/d", 1, "h:7004"}},
      {"redis://:100%zz@h", std::nullopt, {"h", 6379, "", "100%zz", 0, "h:6379"}},
  };
  for (const Case& c : cases) {
    auto parsed = parseRedisAddress(c.text, c.environment);
    // This has to end the test on failure, since the checks below dereference `parsed`, which
    // holds no value after an error.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->host, c.expected.host) << c.text;
    EXPECT_EQ(parsed->port, c.expected.port) << c.text;
    EXPECT_EQ(parsed->user, c.expected.user) << c.text;
    EXPECT_EQ(parsed->password, c.expected.password) << c.text;
    EXPECT_EQ(parsed->database, c.expected.database) << c.text;
    EXPECT_EQ(parsed->shown, c.expected.shown) << c.text;
  }
}

TEST(ParseRedisAddress, ErrorsNameTheProblemButNeverThePassword) {
  // Messages are compared in full, so new wording in the parser has to be repeated here. A URL
  // keeps its user and masks the password; the plain form masks the whole part before the '@'.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:6379", "address ::1:6379: too many colons in address"},
      {"[::1:6379", "address [::1:6379: missing ']' in address"},
      {"h:99999", "address h:99999: invalid port"},
      {"ci:hunter2@h:6379",
       "address xxxxx@h:6379: a user or password needs the form "
       "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]"},
      {"redis://:hunter2@", "invalid Redis URL \"redis://:xxxxx@\": missing host"},
      {"redis://:hunter2@h:0", "invalid Redis URL \"redis://:xxxxx@h:0\": invalid port"},
      {"redis://:hunter2@h:", "invalid Redis URL \"redis://:xxxxx@h:\": invalid port"},
      {"redis://ci:hunter2@h:65536/1", "invalid Redis URL \"redis://ci:xxxxx@h:65536/1\": invalid port"},
      {"redis://ci:hunter2@h/db1",
       "invalid Redis URL \"redis://ci:xxxxx@h/db1\": the database must be a number, not \"db1\""},
      {"redis://:hunter2@h/1?timeout=5",
       "invalid Redis URL \"redis://:xxxxx@h/1?timeout=5\": the database must be a number, not "
       "\"1?timeout=5\""},
      {"redis://:hunter2@[::1", "invalid Redis URL \"redis://:xxxxx@[::1\": missing ']' in the host"},
      {"redis://ci@h",
       "invalid Redis URL \"redis://ci@h\": the user \"ci\" has no password: give it in the URL or "
       "in REDISCLI_AUTH"},
      {"rediss://:hunter2@h:6380",
       "rediss:// (Redis over TLS) is not supported: this build's Redis client has no TLS; reach "
       "the server through a local TLS tunnel and give its local end as redis://"},
      {"http://:hunter2@h", "unsupported Redis URL scheme \"http\""},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parseRedisAddress(text, std::nullopt);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, error);
    // Still catches a leak when a row's expected text was itself edited to contain the password.
    // It only works for rows that use "hunter2", so new rows with a password should use it too.
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("hunter2")));
  }
}

}  // namespace
}  // namespace quorvane
