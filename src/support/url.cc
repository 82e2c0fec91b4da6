#include "support/url.h"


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
