// Feeds arbitrary text to the URL rules of a checkout: the password masking
// and the reading of a remote (its address and work directory name). Any
// input must give a value or an error that keeps the promises below, never a
// crash or a runaway.
//
// The input is read twice: as a URL as it stands, and as the parts of a URL
// built around a password (a scheme chosen by the first byte, then the user,
// the password and the rest, cut at NUL bytes), so that where the password
// lies is known without asking the rules under test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "git/remote.h"
#include "support/url.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Whatever the URL, its masked forms keep the promises of their contracts.
void checkAnyUrl(std::string_view url) {
  // Redacting twice changes nothing more, and the result is what the other
  // functions show in their errors.
  std::string shown = quorvane::redactUrl(url);
  require(quorvane::redactUrl(shown) == shown);

  const quorvane::Remote remote{std::string(url)};
  require(remote.shown() == shown);
  const auto& address = remote.address();
  if (address) {
    require(address->scheme == "ssh" || address->scheme == "http" || address->scheme == "https");
    require(!address->host.empty());
    require(address->port >= 1 && address->port <= 65535);
    require(!address->cloneUrl.empty());
    require(quorvane::redactUrl(address->recorded) == address->recorded);
  } else {
    // An error names the URL only in its redacted form.
    const std::string& message = address.error().message;
    if (shown != url) require(message.find(url) == std::string::npos);
  }
  // A password that cannot be told apart from the host is refused, and by a
  // remote of a known scheme before anything is named after it.
  if (quorvane::hasAmbiguousPassword(url)) {
    require(!address);
    const std::string_view scheme = url.substr(0, url.find("://"));
    if (scheme == "ssh" || scheme == "http" || scheme == "https") require(!remote.workDirectoryName());
  }

  // A work directory name is one path component that stays inside the base.
  const auto& name = remote.workDirectoryName();
  if (name) {
    require(!name->empty() && *name != "." && *name != "..");
    require(name->find('/') == std::string::npos);
  } else if (shown != url) {
    require(name.error().message.find(url) == std::string::npos);
  }
}

constexpr std::string_view kErrorWords =
    "unsupported URL protocol: invalid URL: Cannot derive a repository name from URL cannot tell "
    "the password from the host in (write \"/\", \"?\" and \"#\" in a password as %2F, %3F and %23)";

// SCHEME://USER:PASSWORD@REST: no byte that only the password holds reaches
// a text shown, a URL kept, an error, or a client's message once masked; and
// the client reads the password where the rules do.
void checkBuiltUrl(std::string_view input) {
  static constexpr const char* kSchemes[] = {"http", "https", "ssh", "redis", "redis+sentinel", "ftp"};
  if (input.empty()) return;
  const std::string scheme = kSchemes[static_cast<unsigned char>(input[0]) % std::size(kSchemes)];
  input.remove_prefix(1);
  auto cut = [&input] {
    std::size_t end = std::min(input.find('\0'), input.size());
    std::string part(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));
    return part;
  };
  const std::string user = cut();
  const std::string password = cut();
  const std::string rest(input);
  const std::string url = scheme + "://" + user + ":" + password + "@" + rest;

  // The bytes a masked text may hold besides the password's: the URL's other
  // parts, the mask, the escape of "@" and the words of the errors.
  const std::string elsewhere = scheme + "://:@" + user + rest + "xxxxx%40" + std::string(kErrorWords);
  std::string own;
  for (char c : password) {
    if (elsewhere.find(c) == std::string::npos) own += c;
  }
  if (own.empty()) return;
  auto clean = [&own](std::string_view text) { require(text.find_first_of(own) == std::string_view::npos); };

  clean(quorvane::redactUrl(url));
  clean(quorvane::withoutPassword(url));
  clean(quorvane::maskPasswordIn(rest + url + user, url));
  const quorvane::Remote remote{url};
  clean(remote.shown());
  if (!remote.workDirectoryName()) clean(remote.workDirectoryName().error().message);
  const auto& address = remote.address();
  if (!address) {
    clean(address.error().message);
    return;
  }
  clean(address->recorded);
  // One "@" in the clone URL's authority, as the client reads it, and none
  // of the password past it.
  const std::string& clone = address->cloneUrl;
  const std::size_t start = clone.find("://") + 3;
  const std::string_view authority =
      std::string_view(clone).substr(start, clone.find_first_of("/?#", start) - start);
  require(std::count(authority.begin(), authority.end(), '@') == 1);
  clean(authority.substr(authority.find('@') + 1));
  // A client's message may quote the URL it was given and the password it
  // read from it, decoded: the built one when nothing around it adds to it
  // (no ":" in the user, no "@" in the rest) and it holds no "%".
  std::string message = rest + " " + clone + " " + user;
  if (user.find(':') == std::string::npos && rest.find('@') == std::string::npos &&
      password.find('%') == std::string::npos) {
    message += " " + password;
  }
  clean(quorvane::maskPasswordIn(message, clone));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkAnyUrl(input);
  checkBuiltUrl(input);
  return 0;
}
