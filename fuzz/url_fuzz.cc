// Feeds arbitrary text to the URL rules of a checkout: the password
// redaction and the reading of a remote (its address and work directory
// name). Any input must give a value or an error that keeps the promises
// below, never a crash or a runaway.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);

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

  // A work directory name is one path component that stays inside the base.
  const auto& name = remote.workDirectoryName();
  if (name) {
    require(!name->empty() && *name != "." && *name != "..");
    require(name->find('/') == std::string::npos);
  } else if (shown != url) {
    require(name.error().message.find(url) == std::string::npos);
  }
  return 0;
}
