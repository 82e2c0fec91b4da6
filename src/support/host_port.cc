/*
 * Splits "host:port" text under two sets of rules: one where the port may be absent, and a
 * stricter one that demands it.
 */
#include "support/host_port.h"

namespace quorvane {

std::expected<HostPort, HostPortError> splitAuthority(std::string_view authority) {
  HostPort split;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortError::missingBracket);
    // Cuts out the text between the brackets: "[::1]:80" gives "::1" and, below, port "80".
    split.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected(HostPortError::textAfterBracket);
      split.port = after.substr(1);
    }
    return split;
  }
  // The first colon divides host and port; without one, the whole text is the host.
  std::size_t colon = authority.find(':');
  split.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) split.port = authority.substr(colon + 1);
  return split;
}

std::expected<HostPort, HostPortError> splitPlainAddress(std::string_view address) {
  // Splits at the last colon, so the colons of a bracketed host stay in the host part. An
  // unbracketed "::1" leaves ":" as host and is refused.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(HostPortError::missingPort);
  HostPort split{address.substr(0, colon), address.substr(colon + 1)};
  if (split.host.starts_with('[')) {
    if (!split.host.ends_with(']')) return std::unexpected(HostPortError::missingBracket);
    split.host = split.host.substr(1, split.host.size() - 2);
  } else if (split.host.find(':') != std::string_view::npos) {
    return std::unexpected(HostPortError::tooManyColons);
  }
  return split;
}

}  // namespace quorvane
