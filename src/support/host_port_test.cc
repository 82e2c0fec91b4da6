/*
 * Runs splitAuthority and splitPlainAddress over tables of inputs. Each result is first flattened
 * by shown into one string, so host, port and error are compared in a single step. The two forms
 * part ways on the same text: "h:1:2" is split at its first colon as an authority but refused as a
 * plain address.
 */
#include "support/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

// A split as text: "HOST|PORT", "HOST" without a port, or the error's name.
std::string shown(const std::expected<HostPort, HostPortError>& split) {
  if (!split) {
    switch (split.error()) {
      case HostPortError::missingBracket: return "missingBracket";
      case HostPortError::textAfterBracket: return "textAfterBracket";
      case HostPortError::missingPort: return "missingPort";
      case HostPortError::tooManyColons: return "tooManyColons";
    }
  }
  std::string text(split->host);
  // An empty port still adds the bar, which keeps "h:" (shown as "h|") apart from "h", which has
  // no port.
  if (split->port) text += "|" + std::string(*split->port);
  return text;
}

TEST(SplitAuthority, BracketsOrTheFirstColon) {
  struct Case {
    const char* authority;
    const char* split;
  } cases[] = {
      {"h", "h"},
      {"h:6379", "h|6379"},
      {"h:", "h|"},
      {":80", "|80"},
      {"", ""},
      {"h:1:2", "h|1:2"},  // the port is not checked here
      {"[::1]", "::1"},
      {"[::1]:6379", "::1|6379"},
      {"[::1]:", "::1|"},
      {"[]:1", "|1"},
      {"[::1", "missingBracket"},
      {"[::1]x", "textAfterBracket"},
      {"[::1]]:1", "textAfterBracket"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(splitAuthority(c.authority)), c.split) << c.authority;
}

// Cutting "h:1:2" at its last colon leaves "h:1" as the host, and a colon there without brackets
// is the error.
TEST(SplitPlainAddress, TheLastColonAndAlwaysAPort) {
  struct Case {
    const char* address;
    const char* split;
  } cases[] = {
      {"localhost:6379", "localhost|6379"},
      {":6379", "|6379"},
      {"h:", "h|"},
      {"[::1]:6379", "::1|6379"},
      {"[]:1", "|1"},
      {"h", "missingPort"},
      {"[::1]", "missingBracket"},  // its last colon lies inside the brackets
      {"[::1:6379", "missingBracket"},
      {"::1:6379", "tooManyColons"},
      {"h:1:2", "tooManyColons"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(splitPlainAddress(c.address)), c.split) << c.address;
}

}  // namespace
}  // namespace quorvane
