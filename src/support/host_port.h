// The one reading of a host and port: "HOST[:PORT]" and "[IPV6][:PORT]" as a
// URL's authority writes them (remote URLs, redis:// URLs), and the plain
// "HOST:PORT" address of -redis. Only the text is split: what a port may be,
// and what each failure is called, is the caller's.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

namespace quorvane {

struct HostPort {
  std::string_view host;                // without the brackets of an IPv6 literal; may be empty
  std::optional<std::string_view> port; // the text after the colon, may be empty; none without a colon
};

enum class HostPortError {
  missingBracket,    // "[" with no "]" (the plain form: a bracketed host not ending in "]")
  textAfterBracket,  // "[IPV6]" followed by something other than ":PORT"
  missingPort,       // the plain form only: no colon at all
  tooManyColons,     // the plain form only: a colon in an unbracketed host
};

// A URL's authority (user information already removed): "[IPV6]" with an
// optional ":PORT" after the "]", or else the host up to the first colon and
// the port after it. Errors: missingBracket, textAfterBracket.
[[nodiscard]] std::expected<HostPort, HostPortError> splitAuthority(std::string_view authority);

// The plain "HOST:PORT" address: the port follows the last colon and is
// always there (perhaps empty); a host in brackets ("[::1]:6379") loses them.
// Errors: missingPort, missingBracket, tooManyColons.
[[nodiscard]] std::expected<HostPort, HostPortError> splitPlainAddress(std::string_view address);

}  // namespace quorvane
