/*
 * Tries the sentinels one after another, each over its own connection, and turns the first usable
 * answer into a direct address. A sentinel that gives none yields an error text instead, so the
 * loop moves on and joins these texts into one message if all fail.
 */
#include "sentinel.h"

#include <optional>
#include <string>

#include "support/numbers.h"

namespace quorvane {
namespace {

// The sentinel's answer, or the text of why there is none.
Result<RedisAddress> askOne(const RedisAddress& address, const RedisAddress::Sentinel& sentinel,
                            RedisTimeouts timeouts) {
  RedisAddress direct;
  direct.host = sentinel.host;
  direct.port = sentinel.port;
  direct.shown = sentinel.shown;
  auto connection = RedisConnection::open(direct, timeouts);
  // Other failures, such as a refused connection, are not retried, and the password goes only to a
  // sentinel that demanded one.
  if (!connection && connection.error().message.starts_with("NOAUTH") && address.password) {
    direct.password = address.password;
    connection = RedisConnection::open(direct, timeouts);
  }
  if (!connection) {
    // "dial tcp HOST:PORT: TEXT" would name the sentinel twice.
    const std::string dial = "dial tcp " + sentinel.shown + ": ";
    // "dial tcp s1:26379: i/o timeout" becomes "i/o timeout"; the caller puts "s1:26379: " in
    // front.
    const std::string& text = connection.error().message;
    return fail(text.starts_with(dial) ? text.substr(dial.size()) : text);
  }
  auto reply = (*connection)->command({"sentinel", "get-master-addr-by-name", address.masterName});
  if (!reply) return std::unexpected(reply.error());
  if (reply->kind == RedisReply::Kind::nil) return fail("no such master");
  // The size is tested first because the later tests index elements 0 and 1.
  if (reply->kind != RedisReply::Kind::array || reply->elements.size() != 2 ||
      reply->elements[0].kind != RedisReply::Kind::text || reply->elements[1].kind != RedisReply::Kind::text) {
    return fail("unexpected reply to SENTINEL get-master-addr-by-name");
  }
  const std::string& port = reply->elements[1].text;
  std::optional<int> number = parseSmallNumber(port, 65535);
  if (!number || *number == 0) return fail("invalid master port \"" + port + "\"");

  RedisAddress master = address;
  master.sentinels.clear();
  master.masterName.clear();
  master.host = reply->elements[0].text;
  master.port = *number;
  // A colon marks an IPv6 host, bracketed only for display: "::1" with port 6379 is shown as
  // "[::1]:6379".
  const bool ipv6 = master.host.find(':') != std::string::npos;
  master.shown = (ipv6 ? "[" + master.host + "]" : master.host) + ":" + port;
  return master;
}

}  // namespace

Result<RedisAddress> askSentinelsForMaster(const RedisAddress& address, RedisTimeouts timeouts) {
  std::string failures;
  for (const RedisAddress::Sentinel& sentinel : address.sentinels) {
    auto master = askOne(address, sentinel, timeouts);
    if (master) return master;
    if (!failures.empty()) failures += "; ";
    failures += sentinel.shown + ": " + master.error().message;
  }
  // With an empty sentinel list the parentheses stay empty.
  return fail("no sentinel knows master " + address.masterName + " (" + failures + ")");
}

}  // namespace quorvane
