/*
 * Runs parseRedisAddress over tables of addresses, two of accepted texts and two of refused ones.
 * Each loop parses a row, ends the test if the outcome is of the wrong kind, and then compares the
 * fields or the whole message. The environment's password is passed in as an argument, so the real
 * REDISCLI_AUTH has no influence on the results. Refused rows that carry a password use "hunter2"
 * in some form, so a plain search can show that it stays out of the messages.
 */
#include "store/redis_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What is compared for an address of one server. The rows fill it by position, so the order of the
// fields matters; the sentinels and the master name are covered by a test of their own.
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
    // No value stands for a variable that is not set, and "" for one that is set but empty;
    // neither gives a password.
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
    // A failed parse has no fields to read, so the test ends here and names the text that was
    // refused.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->host, c.expected.host) << c.text;
    EXPECT_EQ(parsed->port, c.expected.port) << c.text;
    EXPECT_EQ(parsed->user, c.expected.user) << c.text;
    // Compares optionals, so storing an empty password where none is expected would fail the row.
    EXPECT_EQ(parsed->password, c.expected.password) << c.text;
    EXPECT_EQ(parsed->database, c.expected.database) << c.text;
    EXPECT_EQ(parsed->shown, c.expected.shown) << c.text;
  }
}

TEST(ParseRedisAddress, ErrorsNameTheProblemButNeverThePassword) {
  // "h:99999" has five digits, so it passes the length check and fails on the range. Port 0 is
  // refused in a URL, and a query such as "?timeout=5" is taken as part of the database and
  // refused with it.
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
    // Looks redundant beside the comparison above, but it guards the table itself: an expected
    // message that was changed to include the password would still fail here.
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("hunter2")));
  }
}

TEST(ParseRedisAddress, SentinelUrlsNameSentinelsMasterAndDatabase) {
  struct Case {
    std::string text;
    std::optional<std::string> environment;
    // Texts with the port filled in, so a row also proves the default: "s2" is expected as
    // "s2:26379".
    std::vector<std::string> sentinels;  // as shown
    std::vector<int> ports;
    std::string master;
    std::string user;
    std::optional<std::string> password;
    int database;
    std::string shown;
  };
  // In "s1:5000,s2,[::1]:5002/m/7" each host has its own port or the default, "m" is the master
  // and 7 the database. The shown form keeps the hosts and the master but not the database.
  const Case cases[] = {
      {"redis+sentinel://s1/mymaster", std::nullopt, {"s1:26379"}, {26379}, "mymaster", "", std::nullopt, 0,
       "s1:26379/mymaster"},
      {"redis+sentinel://s1:5000,s2,[::1]:5002/m/7", std::nullopt, {"s1:5000", "s2:26379", "[::1]:5002"},
       {5000, 26379, 5002}, "m", "", std::nullopt, 7, "s1:5000,s2:26379,[::1]:5002/m"},
      {"redis+sentinel://s1/m/", std::nullopt, {"s1:26379"}, {26379}, "m", "", std::nullopt, 0,
       "s1:26379/m"},
      // The master's login, as for redis://, with REDISCLI_AUTH when the URL
      // gives no password; "@", ":" and "/" in a password as they are.
      {"redis+sentinel://ci:p@ss/w:d@s1,s2/m/2", "env", {"s1:26379", "s2:26379"}, {26379, 26379}, "m", "ci",
       "p@ss/w:d", 2, "s1:26379,s2:26379/m"},
      {"redis+sentinel://ci:p%40ss@s1/m", std::nullopt, {"s1:26379"}, {26379}, "m", "ci", "p@ss", 0,
       "s1:26379/m"},
      {"redis+sentinel://s1/m", "env", {"s1:26379"}, {26379}, "m", "", "env", 0, "s1:26379/m"},
      {"redis+sentinel://ci@s1/m", "env", {"s1:26379"}, {26379}, "m", "ci", "env", 0, "s1:26379/m"},
  };
  for (const Case& c : cases) {
    auto parsed = parseRedisAddress(c.text, c.environment);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    std::vector<std::string> shown;
    std::vector<int> ports;
    // Collected into vectors so that one comparison covers the values, their number and their
    // order, which is the order in which the sentinels are asked.
    for (const auto& sentinel : parsed->sentinels) {
      shown.push_back(sentinel.shown);
      ports.push_back(sentinel.port);
    }
    EXPECT_EQ(shown, c.sentinels) << c.text;
    EXPECT_EQ(ports, c.ports) << c.text;
    // Each row lists s1 first, with or without a port, so this shows that the host is kept apart
    // from the port.
    EXPECT_EQ(parsed->sentinels.front().host, "s1") << c.text;
    EXPECT_EQ(parsed->masterName, c.master) << c.text;
    EXPECT_EQ(parsed->user, c.user) << c.text;
    EXPECT_EQ(parsed->password, c.password) << c.text;
    EXPECT_EQ(parsed->database, c.database) << c.text;
    EXPECT_EQ(parsed->shown, c.shown) << c.text;
  }
  // Addresses of one server name no sentinels.
  for (const char* text : {"h:6379", "redis://h", "redis://h,g"}) {
    auto parsed = parseRedisAddress(text, std::nullopt);
    ASSERT_TRUE(parsed) << text;
    // RedisConnection::open connects directly when this list is empty and asks sentinels
    // otherwise, so a stray entry would change how the server is reached.
    EXPECT_TRUE(parsed->sentinels.empty()) << text;
    EXPECT_EQ(parsed->masterName, "") << text;
  }
}

TEST(ParseRedisAddress, SentinelUrlErrorsNeverShowThePassword) {
  // Only the reason is listed; the loop builds the part of the message that quotes the URL. In
  // "s1//3" the name between the two slashes is empty, so the master is missing although a
  // database is given.
  const std::pair<std::string, std::string> cases[] = {
      {"redis+sentinel://:hunter2@s1", "missing master name"},
      {"redis+sentinel://:hunter2@s1/", "missing master name"},
      {"redis+sentinel://:hunter2@s1//3", "missing master name"},
      {"redis+sentinel://:hunter2@/m", "missing host"},
      {"redis+sentinel://:hunter2@s1,/m", "missing host"},
      {"redis+sentinel://:hunter2@,s1/m", "missing host"},
      {"redis+sentinel://:hunter2@s1:0/m", "invalid port"},
      {"redis+sentinel://:hunter2@s1,s2:/m", "invalid port"},
      {"redis+sentinel://:hunter2@s1:70000/m", "invalid port"},
      {"redis+sentinel://:hunter2@[::1/m", "missing ']' in the host"},
      {"redis+sentinel://:hunter2@[::1]x/m", "unexpected text after the host"},
      {"redis+sentinel://:hunter2@s1/m/db", "the database must be a number, not \"db\""},
      {"redis+sentinel://:hunter2@s1/m/1/2", "the database must be a number, not \"1/2\""},
      // A password holding "/" is still masked whole.
      {"redis+sentinel://:hun/ter2@s1", "missing master name"},
      {"redis+sentinel://ci@s1/m", "the user \"ci\" has no password: give it in the URL or in REDISCLI_AUTH"},
  };
  for (const auto& [text, why] : cases) {
    auto parsed = parseRedisAddress(text, std::nullopt);
    ASSERT_FALSE(parsed) << text;
    // The last "@" ends the user information, as in the parser, so the expected mask covers a
    // password that holds "/" too.
    const std::size_t at = text.rfind('@');
    const std::size_t colon = text.find(':', 17);
    // With a colon before the "@", what lies between them becomes "xxxxx": ":hunter2@s1" turns
    // into ":xxxxx@s1". In "ci@s1/m" no colon is found, npos is greater than any position, and the
    // text is expected unchanged.
    const std::string shown =
        colon < at ? text.substr(0, colon + 1) + "xxxxx" + text.substr(at) : text;
    EXPECT_EQ(parsed.error().message, "invalid Redis URL \"" + shown + "\": " + why) << text;
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("hunter2")));
    // Needed for the row with "hun/ter2", where the search for "hunter2" finds nothing in any
    // case. A mask that stopped at the "/" would leave "ter2" in the message.
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("ter2")));
  }
}

}  // namespace
}  // namespace quorvane
