/*
 * Turns the text of a Redis address into a RedisAddress or an error message. Text without "://"
 * goes to parsePlainAddress; otherwise the scheme is checked and parseUrl cuts the rest at the
 * last "@", then at "/", and for Sentinel at each ",", with parseUrlHost reading every host. The
 * environment's password is a fallback, used only when the text gives none. Nothing is kept
 * between calls, and the result owns its strings, so the input may go away afterwards.
 */
#include "store/redis_address.h"

#include "support/environment.h"
#include "support/host_port.h"
#include "support/numbers.h"
#include "support/url.h"

namespace quorvane {
namespace {

// A port or database number of at most ten digits (an address has never
// been read with more, leading zeros or not), up to `maximum`.
std::optional<int> smallNumber(std::string_view text, int maximum) {
  // Eleven zeros are refused here for their length alone, though their value would be in range.
  if (text.size() > 10) return std::nullopt;
  return parseSmallNumber(text, maximum);
}

// Percent-decodes URL user information; a "%" not followed by two hex
// digits stays as it is.
std::string percentDecoded(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test makes sure that both digits exist before they are read: in "%4" the "%" is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // For "%40" this is 4 * 16 + 0 = 64, the code of "@".
      decoded.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      // Skips the two digits, and the loop's own step passes the "%". Decoded text is not read
      // again, so "%2540" gives "%40" and not "@".
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// Puts back the brackets that splitting took off, so that the port can be told from the address:
// "::1" with port 7000 is shown as "[::1]:7000".
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// "HOST:PORT", as Go's net package reads it.
Result<RedisAddress> parsePlainAddress(std::string_view text) {
  const std::string address(text);
  // This comes before any other check because the errors below repeat the whole address. Cutting
  // at the last "@" also hides a password that holds an "@" itself.
  if (std::size_t at = address.rfind('@'); at != std::string::npos) {
    // Probably credentials: they are not echoed.
    return fail("address xxxxx" + address.substr(at) +
                ": a user or password needs the form redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]");
  }
  auto bad = [&](const char* why) { return fail("address " + address + ": " + why); };
  auto split = splitPlainAddress(address);
  if (!split) {
    switch (split.error()) {
      case HostPortError::missingPort: return bad("missing port in address");
      case HostPortError::missingBracket: return bad("missing ']' in address");
      default: return bad("too many colons in address");
    }
  }
  std::string host(split->host);
  // The plain form has no default port: a missing one is an error above, and reading the port here
  // relies on that.
  std::string_view port = *split->port;
  // The largest port has five digits, so a longer text is refused even if it only has leading
  // zeros, as in "006379". Ports in a URL may have up to ten digits.
  if (port.size() > 5) return bad("invalid port");
  std::optional<int> number = smallNumber(port, 65535);
  if (!number) return bad("invalid port");
  // An empty host means this machine.
  if (host.empty()) host = "localhost";
  RedisAddress parsed;
  parsed.host = host;
  parsed.port = *number;
  // Kept as written, so ":6379" is shown that way although the host has become "localhost".
  parsed.shown = address;
  return parsed;
}

// "HOST[:PORT]" of a URL, `defaultPort` when the port is omitted.
Result<RedisAddress::Sentinel> parseUrlHost(std::string_view hostPort, int defaultPort) {
  auto split = splitAuthority(hostPort);
  if (!split) {
    return fail(split.error() == HostPortError::missingBracket ? "missing ']' in the host"
                                                                : "unexpected text after the host");
  }
  // No port and an empty port differ: "h" takes the default, while "h:" is an error.
  if (split->port && split->port->empty()) return fail("invalid port");
  if (split->host.empty()) return fail("missing host");
  RedisAddress::Sentinel parsed{std::string(split->host), defaultPort, ""};
  if (split->port) {
    std::optional<int> number = smallNumber(*split->port, 65535);
    if (!number || *number == 0) return fail("invalid port");
    parsed.port = *number;
  }
  parsed.shown = bracketed(parsed.host) + ":" + std::to_string(parsed.port);
  return parsed;
}

// "redis://..." or, with `sentinel`, "redis+sentinel://...": the same user
// information and database; Sentinel has a list of hosts and a master name.
Result<RedisAddress> parseUrl(std::string_view text, std::string_view scheme, bool sentinel,
                              std::optional<std::string> environmentPassword) {
  // The 3 is the length of "://", which the caller has found right after the scheme, so the cut
  // stays inside the text.
  std::string_view rest = text.substr(scheme.size() + 3);
  // The host part follows the last "@", so that a password may hold "@",
  // ":" or "/" without encoding; hosts, ports, the master name and the
  // database never hold "@".
  std::size_t at = rest.rfind('@');
  std::string_view userInfo = at == std::string_view::npos ? std::string_view() : rest.substr(0, at);
  std::string_view location = at == std::string_view::npos ? rest : rest.substr(at + 1);
  // The first colon ends the user, so further ones belong to the password. Without a colon the
  // whole user information is the user.
  std::size_t colonInUser = userInfo.find(':');

  // Each error return below goes through `invalid`, which quotes this redacted form and not
  // `text`.
  const std::string shownUrl = redactUrl(text);
  auto invalid = [&](const std::string& why) {
    return fail("invalid Redis URL \"" + shownUrl + "\": " + why);
  };

  RedisAddress parsed;
  if (at != std::string_view::npos) {
    // Decoding comes after the split, so an encoded ":" or "@" is part of the name or password and
    // never a separator.
    parsed.user = percentDecoded(userInfo.substr(0, colonInUser));
    if (colonInUser != std::string_view::npos) {
      std::string password = percentDecoded(userInfo.substr(colonInUser + 1));
      // An empty password is left unset, so that the environment's can still take its place below.
      if (!password.empty()) parsed.password = std::move(password);
    }
  }

  std::size_t slash = location.find('/');
  std::string_view hosts = location.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : location.substr(slash + 1);
  if (sentinel) {
    // "m/7" gives the master "m" and leaves "7" as the database; "m/" leaves nothing, which keeps
    // database 0.
    std::size_t nameEnd = path.find('/');
    parsed.masterName = std::string(path.substr(0, nameEnd));
    path = nameEnd == std::string_view::npos ? std::string_view() : path.substr(nameEnd + 1);
  }
  if (!path.empty()) {
    std::optional<int> number = smallNumber(path, 1 << 30);
    if (!number) return invalid("the database must be a number, not \"" + std::string(path) + "\"");
    parsed.database = *number;
  }

  if (sentinel) {
    std::string shownHosts;
    // The body runs at least once, and a trailing comma leaves an empty last piece, so "" and
    // "s1," both end in "missing host".
    while (true) {
      std::size_t comma = hosts.find(',');
      auto host = parseUrlHost(hosts.substr(0, comma), 26379);
      if (!host) return invalid(host.error().message);
      // The shown text is read here because the next line moves the host away.
      shownHosts += (shownHosts.empty() ? "" : ",") + host->shown;
      parsed.sentinels.push_back(std::move(*host));
      if (comma == std::string_view::npos) break;
      hosts = hosts.substr(comma + 1);
    }
    if (parsed.masterName.empty()) return invalid("missing master name");
    // Replaces the default of 6379: the real port is known only once a sentinel has named the
    // master.
    parsed.port = 0;
    parsed.shown = shownHosts + "/" + parsed.masterName;
  } else {
    // Commas are not split in this form: "h,g" is one host name.
    auto host = parseUrlHost(hosts, 6379);
    if (!host) return invalid(host.error().message);
    parsed.host = std::move(host->host);
    parsed.port = host->port;
    parsed.shown = std::move(host->shown);
  }
  if (!parsed.password && environmentPassword && !environmentPassword->empty()) {
    parsed.password = std::move(environmentPassword);
  }
  if (!parsed.user.empty() && !parsed.password) {
    return invalid("the user \"" + parsed.user + "\" has no password: give it in the URL or in REDISCLI_AUTH");
  }
  return parsed;
}

}  // namespace

Result<RedisAddress> parseRedisAddress(std::string_view text,
                                       std::optional<std::string> environmentPassword) {
  std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) {
    Result<RedisAddress> parsed = parsePlainAddress(text);
    if (parsed && environmentPassword && !environmentPassword->empty()) {
      parsed->password = std::move(environmentPassword);
    }
    return parsed;
  }
  std::string scheme(text.substr(0, schemeEnd));
  if (scheme == "rediss") {
    return fail(
        "rediss:// (Redis over TLS) is not supported: this build's Redis client has no TLS; "
        "reach the server through a local TLS tunnel and give its local end as redis://");
  }
  if (scheme != "redis" && scheme != "redis+sentinel") {
    return fail("unsupported Redis URL scheme \"" + scheme + "\"");
  }
  return parseUrl(text, scheme, scheme == "redis+sentinel", std::move(environmentPassword));
}

Result<RedisAddress> redisAddressFromOption(std::string_view text) {
  return parseRedisAddress(text, environmentValue("REDISCLI_AUTH"));
}

}  // namespace quorvane
