// The masking of passwords in URLs: in the texts the tool shows and in the
// URLs it keeps.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace quorvane
