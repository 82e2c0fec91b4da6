#include "support/url.h"

#include <optional>

#include "support/host_port.h"
#include "support/numbers.h"

namespace quorvane {

namespace {

// Where the password of a URL's user information lies: from the colon after
// the user to the "@" before the host. Empty when there is none.
struct PasswordSpan {
  std::size_t colon = std::string_view::npos;  // position of the ":"
  std::size_t at = std::string_view::npos;     // position of the "@"
};

PasswordSpan findPassword(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return {};
  std::size_t authorityStart = schemeEnd + 3;
  // A Redis URL's hosts, ports, master name and database never hold an "@",
  // so its user information runs to the last "@" of the text: its password
  // may hold an unescaped "/", "?" or "#" too.
  const std::string_view scheme = url.substr(0, schemeEnd);
  std::size_t authorityEnd = scheme == "redis" || scheme == "redis+sentinel"
                                 ? url.size()
                                 : url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // The host follows the last "@": a password may itself hold an unescaped "@".
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {};
  return PasswordSpan{authorityStart + colon, authorityStart + at};
}

}  // namespace

std::string redactUrl(std::string_view url) {
  PasswordSpan span = findPassword(url);
  if (span.colon == std::string_view::npos) return std::string(url);
  std::string redacted(url.substr(0, span.colon + 1));
  redacted += "xxxxx";
  redacted += url.substr(span.at);
  return redacted;
}

std::string withoutPassword(std::string_view url) {
  PasswordSpan span = findPassword(url);
  if (span.colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, span.colon)) + std::string(url.substr(span.at));
}

}  // namespace quorvane

namespace quorvane {
namespace {

Result<RemoteUrl> invalid(std::string_view url) {
  return fail("invalid URL: " + redactUrl(url));
}

}  // namespace

Result<RemoteUrl> parseRemoteUrl(std::string_view url) {
  RemoteUrl remote;
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    // The short form: "user@host:path", where the part before the colon holds
    // no "/" (otherwise it is a local path such as "./a:b").
    std::size_t colon = url.find(':');
    std::size_t at = url.find('@');
    if (colon == std::string_view::npos || at == std::string_view::npos || at == 0 ||
        at > colon || url.substr(0, colon).find('/') != std::string_view::npos) {
      return fail("unsupported URL protocol: " + std::string(url));
    }
    remote.scheme = "ssh";
    remote.user = std::string(url.substr(0, at));
    remote.host = std::string(url.substr(at + 1, colon - at - 1));
    remote.port = 22;
    if (remote.host.empty()) return invalid(url);
    std::string_view path = url.substr(colon + 1);
    if (path.starts_with('/')) path.remove_prefix(1);
    remote.cloneUrl = "ssh://" + remote.user + "@" + remote.host + "/" + std::string(path);
    return remote;
  }

  remote.scheme = std::string(url.substr(0, schemeEnd));
  if (remote.scheme == "ssh") {
    remote.port = 22;
  } else if (remote.scheme == "http") {
    remote.port = 80;
  } else if (remote.scheme == "https") {
    remote.port = 443;
  } else {
    return fail("unsupported URL protocol: " + redactUrl(url));
  }
  std::size_t authorityStart = schemeEnd + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    remote.user = std::string(userInfo.substr(0, userInfo.find(':')));
    authority.remove_prefix(at + 1);
  }
  auto split = splitAuthority(authority);
  if (!split || split->host.empty()) return invalid(url);
  remote.host = std::string(split->host);
  if (split->port && !split->port->empty()) {
    std::optional<int> port = parseSmallNumber(*split->port, 65535);
    if (!port || *port < 1) return invalid(url);
    remote.port = *port;
  }
  remote.cloneUrl = std::string(url);
  return remote;
}

}  // namespace quorvane
