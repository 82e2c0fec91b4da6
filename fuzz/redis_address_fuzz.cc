// Feeds arbitrary text to the -redis reader, with and without a password
// from the environment. No text it produces depends on a password: the
// same address with another password in it, or another in the environment,
// gives the same shown form or the same error. An address it accepts names
// a host and port that its shown form names again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "store/redis_address.h"

namespace {

using quorvane::RedisAddress;
using quorvane::Result;

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Everything of an outcome but the password.
bool sameButPassword(const Result<RedisAddress>& a, const Result<RedisAddress>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().message == b.error().message;
  if (a->host != b->host || a->port != b->port || a->user != b->user || a->database != b->database ||
      a->shown != b->shown || a->masterName != b->masterName || a->sentinels.size() != b->sentinels.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a->sentinels.size(); ++i) {
    const auto& x = a->sentinels[i];
    const auto& y = b->sentinels[i];
    if (x.host != y.host || x.port != y.port || x.shown != y.shown) return false;
  }
  return true;
}

// Where the text's password lies, as support/url.h defines it for every
// URL: from the first ":" after "://" to the last "@", when that ":" comes
// first. In the plain form everything before the last "@" is taken for
// credentials. Empty when there is none.
std::string_view passwordOf(std::string_view text, std::size_t& from) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) {
    from = 0;
    return text.substr(0, at);
  }
  const std::size_t colon = text.find(':', schemeEnd + 3);
  if (at < schemeEnd + 3 || colon >= at) return {};
  from = colon + 1;
  return text.substr(from, at - from);
}

// Whether a host's shown form reads back as that host. Not for a host that
// begins with "[" but holds no ":" (from "[[name]"): it is shown without
// brackets, and "[name:6379" has none to close. No server has such a name.
bool readsBack(const std::string& host) {
  return !host.starts_with('[') || host.find(':') != std::string::npos;
}

// The promises of an accepted address.
void checkAccepted(std::string_view text, const RedisAddress& address) {
  FUZZ_CHECK(address.shown.find('@') == std::string::npos);
  FUZZ_CHECK(address.database >= 0 && address.database <= (1 << 30));
  FUZZ_CHECK(!address.password || !address.password->empty());
  const bool url = text.find("://") != std::string_view::npos;
  if (!url) {
    FUZZ_CHECK(address.shown == text && address.sentinels.empty());
    FUZZ_CHECK(!address.host.empty() && address.port >= 0 && address.port <= 65535);
    return;
  }
  const bool sentinel = text.starts_with("redis+sentinel://");
  FUZZ_CHECK(text.starts_with("redis://") || sentinel);
  if (!sentinel) {
    FUZZ_CHECK(!address.host.empty() && address.port >= 1 && address.port <= 65535);
    FUZZ_CHECK(address.shown == bracketed(address.host) + ":" + std::to_string(address.port));
    if (!readsBack(address.host)) return;
    auto again = quorvane::parseRedisAddress("redis://" + address.shown, std::nullopt);
    FUZZ_CHECK(again && again->host == address.host && again->port == address.port);
    return;
  }
  FUZZ_CHECK(!address.sentinels.empty() && !address.masterName.empty());
  FUZZ_CHECK(address.masterName.find('/') == std::string::npos);
  std::string hosts;
  for (const auto& one : address.sentinels) {
    FUZZ_CHECK(!one.host.empty() && one.port >= 1 && one.port <= 65535);
    FUZZ_CHECK(one.shown == bracketed(one.host) + ":" + std::to_string(one.port));
    hosts += (hosts.empty() ? "" : ",") + one.shown;
  }
  FUZZ_CHECK(address.shown == hosts + "/" + address.masterName);
  for (const auto& one : address.sentinels) {
    if (!readsBack(one.host)) return;
  }
  auto again = quorvane::parseRedisAddress("redis+sentinel://" + address.shown, std::nullopt);
  FUZZ_CHECK(again && again->shown == address.shown && again->sentinels.size() == address.sentinels.size());
  for (std::size_t i = 0; i < address.sentinels.size(); ++i) {
    FUZZ_CHECK(again->sentinels[i].host == address.sentinels[i].host);
    FUZZ_CHECK(again->sentinels[i].port == address.sentinels[i].port);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string kFirst = "EnvPassOne", kSecond = "EnvPassTwo";

  auto none = quorvane::parseRedisAddress(text, std::nullopt);
  auto first = quorvane::parseRedisAddress(text, kFirst);
  auto second = quorvane::parseRedisAddress(text, kSecond);
  auto empty = quorvane::parseRedisAddress(text, "");

  // The environment's password changes the password and nothing else; an
  // empty one counts as none.
  FUZZ_CHECK(sameButPassword(first, second));
  FUZZ_CHECK(sameButPassword(none, empty) && (!none || none->password == empty->password));
  if (first) {
    checkAccepted(text, *first);
    FUZZ_CHECK(first->password && second->password);
    const bool fromEnvironment = *first->password == kFirst;
    FUZZ_CHECK(fromEnvironment == (*second->password == kSecond));
    if (!fromEnvironment) FUZZ_CHECK(*first->password == *second->password);
    // Without it, the same address, unless only that password made it whole.
    if (none) {
      FUZZ_CHECK(sameButPassword(none, first));
      FUZZ_CHECK(fromEnvironment ? !none->password : none->password == first->password);
    } else {
      FUZZ_CHECK(fromEnvironment && none.error().message.find("has no password") != std::string::npos);
    }
  } else {
    FUZZ_CHECK(sameButPassword(none, first));
  }

  // Another password in the text: the same shown form or error.
  std::size_t from = 0;
  std::string_view password = passwordOf(text, from);
  if (!password.empty()) {
    const std::string other = password == "Zz9" ? "Yy8" : "Zz9";
    std::string changed(text.substr(0, from));
    changed += other;
    changed += text.substr(from + password.size());
    for (const auto* environment : {&kFirst, static_cast<const std::string*>(nullptr)}) {
      std::optional<std::string> given;
      if (environment) given = *environment;
      auto original = quorvane::parseRedisAddress(text, given);
      auto replaced = quorvane::parseRedisAddress(changed, given);
      FUZZ_CHECK(sameButPassword(original, replaced));
      if (replaced && replaced->password && *replaced->password != kFirst) {
        FUZZ_CHECK(*replaced->password == other);
      }
    }
  }
  return 0;
}
