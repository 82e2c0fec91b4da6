// Helpers for the clone URLs of configured repositories.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace quorvane {

// The URL with the password of its user information replaced by "xxxxx", so
// that it can be shown or logged: "https://u:secret@h/r.git" becomes
// "https://u:xxxxx@h/r.git". Only URLs with a scheme ("NAME://") carry user
// information; any other text, and a URL without a password, comes back as it
// is. The host follows the last "@" of the authority, which ends at the first
// "/", "?" or "#"; in a redis:// or redis+sentinel:// URL it follows the last
// "@" of the text.
// The one masking of passwords in URLs: every text of the tool that shows a
// URL shows it through this function.
std::string redactUrl(std::string_view url);

// The URL with the password of its user information left out, colon and all:
// "https://u:secret@h/r.git" becomes "https://u@h/r.git". For URLs that are
// kept in files; the same forms as redactUrl come back unchanged.
std::string withoutPassword(std::string_view url);

// A remote that a repository can be cloned from.
struct RemoteUrl {
  std::string scheme;    // "ssh", "http" or "https"
  std::string user;      // as written (still percent-encoded); empty when none
  std::string host;      // without the brackets of an IPv6 literal
  int port = 0;          // the explicit port, or the scheme's default (22, 80, 443)
  std::string cloneUrl;  // the URL to fetch from; the short SSH form becomes
                         // "ssh://USER@HOST/PATH"
};

// Accepts "ssh://[user[:password]@]host[:port]/path", "http://..." and
// "https://..." URLs, and the short SSH form "user@host:path", which means the
// ssh URL of that user, host and path (one "/" after the colon is dropped).
// Errors: "unsupported URL protocol: URL" for any other scheme, a plain path or
// a short form without a user; "invalid URL: URL" for an empty host or a port
// that is not a number from 1 to 65535. Passwords are redacted in the errors.
[[nodiscard]] Result<RemoteUrl> parseRemoteUrl(std::string_view url);

}  // namespace quorvane
