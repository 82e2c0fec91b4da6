#include "git/remote.h"

#include <optional>
#include <string_view>

#include "git/checkout_paths.h"
#include "git/handles.h"
#include "support/host_port.h"
#include "support/numbers.h"
#include "support/url.h"

namespace quorvane {
namespace {

Result<RemoteAddress> invalid(std::string_view url) {
  return fail("invalid URL: " + redactUrl(url));
}

// The short form "user@host:path", where the part before the colon holds no
// "/" (otherwise it is a local path such as "./a:b").
Result<RemoteAddress> readShortForm(std::string_view url) {
  std::size_t colon = url.find(':');
  std::size_t at = url.find('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at == 0 || at > colon ||
      url.substr(0, colon).find('/') != std::string_view::npos) {
    return fail("unsupported URL protocol: " + std::string(url));
  }
  RemoteAddress address;
  address.scheme = "ssh";
  address.user = std::string(url.substr(0, at));
  address.host = std::string(url.substr(at + 1, colon - at - 1));
  address.port = 22;
  if (address.host.empty()) return invalid(url);
  std::string_view path = url.substr(colon + 1);
  if (path.starts_with('/')) path.remove_prefix(1);
  address.cloneUrl = "ssh://" + address.user + "@" + address.host + "/" + std::string(path);
  return address;
}

// The user information as the client reads it: every "@" but the one before
// the host escaped, since the client takes the first "@" for that one.
std::string escapedUserInfo(std::string_view userInfo) {
  std::string escaped;
  for (char c : userInfo) {
    if (c == '@') {
      escaped += "%40";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// `refused` tells an ambiguous password from the other errors.
Result<RemoteAddress> readAddress(std::string_view url, bool& refused) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return readShortForm(url);
  RemoteAddress address;
  address.scheme = std::string(url.substr(0, schemeEnd));
  if (address.scheme == "ssh") {
    address.port = 22;
  } else if (address.scheme == "http") {
    address.port = 80;
  } else if (address.scheme == "https") {
    address.port = 443;
  } else {
    return fail("unsupported URL protocol: " + redactUrl(url));
  }
  if (hasAmbiguousPassword(url)) {
    refused = true;
    return fail("cannot tell the password from the host in " + redactUrl(url) +
                " (write \"/\", \"?\" and \"#\" in a password as %2F, %3F and %23)");
  }
  std::size_t authorityStart = schemeEnd + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  address.cloneUrl = std::string(url);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    address.user = std::string(userInfo.substr(0, userInfo.find(':')));
    address.cloneUrl = std::string(url.substr(0, authorityStart)) + escapedUserInfo(userInfo) +
                       std::string(url.substr(authorityStart + at));
    authority.remove_prefix(at + 1);
  }
  auto split = splitAuthority(authority);
  if (!split || split->host.empty()) return invalid(url);
  address.host = std::string(split->host);
  if (split->port && !split->port->empty()) {
    std::optional<int> port = parseSmallNumber(*split->port, 65535);
    if (!port || *port < 1) return invalid(url);
    address.port = *port;
  }
  return address;
}

std::string blobHash(std::string_view text) {
  // The client's object hash needs the library started; it stays started
  // for the process.
  initializeLibrary();
  git_oid digest;
  (void)git_odb_hash(&digest, text.data(), text.size(), GIT_OBJECT_BLOB);
  return oidText(digest);
}

}  // namespace

Remote::Remote(std::string uri)
    : uri_(std::move(uri)),
      shown_(redactUrl(uri_)),
      workDirectoryName_(repositoryName(uri_)),
      address_(fail("")),
      cacheName_(blobHash(withoutPassword(uri_))) {
  bool refused = false;
  address_ = readAddress(uri_, refused);
  if (address_) address_->recorded = withoutPassword(address_->cloneUrl);
  if (refused) workDirectoryName_ = std::unexpected(address_.error());
}

}  // namespace quorvane
