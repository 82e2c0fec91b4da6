// The one rule for passwords in URLs: where a URL's password lies, and every
// way the tool hides it (in the texts it shows, in the URLs it keeps, in the
// messages of the libraries it passes on).
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Only URLs with a scheme ("NAME://") carry user information. Its password
// runs from the first ":" after "://" to the last "@" of the URL, when that
// ":" comes first; any other text has none. The host follows the last "@",
// since a password may hold an unescaped "@" and a host never does.
//
// The password of a Git remote is ambiguous when that last "@" lies past the
// first "/", "?" or "#" after "://": the URL may be a host followed by a path
// that holds an "@", or a password that holds "/", "?" or "#", and nothing
// tells which ("http://git:12/Sekr5@host/r.git"). Such a URL is masked in the
// widest reading, and a remote refuses it (git/remote.h). A redis:// or
// redis+sentinel:// URL's hosts, ports, master name and database never hold
// an "@", so its password is never ambiguous.
bool hasAmbiguousPassword(std::string_view url);

// The URL with its password replaced by "xxxxx", so that it can be shown or
// logged: "https://u:secret@h/r.git" becomes "https://u:xxxxx@h/r.git". A
// text without a password comes back as it is. Every text of the tool that
// shows a URL shows it through this function.
std::string redactUrl(std::string_view url);

// The URL with its password left out, colon and all: "https://u:secret@h/r.git"
// becomes "https://u@h/r.git". For URLs that are kept in files; a text
// without a password comes back as it is.
std::string withoutPassword(std::string_view url);

// `text`, a message that may quote `url` (a library's error), with `url`
// replaced by redactUrl(url) wherever it shows, and then every remaining
// appearance of its password, as written or percent-decoded, replaced by
// "xxxxx" until none is left: the result never holds the password, unless the
// password is made of "x" alone. A URL without a password leaves the text as
// it is.
std::string maskPasswordIn(std::string_view text, std::string_view url);

}  // namespace quorvane
