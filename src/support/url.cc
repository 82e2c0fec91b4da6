#include "support/url.h"

#include <optional>
#include <vector>

namespace quorvane {
namespace {

// Where the password of a URL lies: from the colon after the user to the
// last "@".
struct PasswordSpan {
  std::size_t colon = 0;  // position of the ":"
  std::size_t at = 0;     // position of the "@"
  bool ambiguous = false;
};

std::optional<PasswordSpan> findPassword(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::size_t start = schemeEnd + 3;
  const std::size_t at = url.rfind('@');
  const std::size_t colon = url.find(':', start);
  if (at == std::string_view::npos || at < start || colon >= at) return std::nullopt;
  const std::string_view scheme = url.substr(0, schemeEnd);
  const bool redis = scheme == "redis" || scheme == "redis+sentinel";
  return PasswordSpan{colon, at, !redis && url.find_first_of("/?#", start) < at};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences become their byte; a "%" not followed by two hex digits
// stays as it is.
std::string percentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// Replaces every appearance of `from` in `text` by `to`, left to right.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t found; (found = text.find(from, done)) != std::string_view::npos;
       done = found + from.size()) {
    out.append(text.substr(done, found - done));
    out.append(to);
  }
  out.append(text.substr(done));
  return out;
}

constexpr std::string_view kMask = "xxxxx";

}  // namespace

bool hasAmbiguousPassword(std::string_view url) {
  std::optional<PasswordSpan> span = findPassword(url);
  return span && span->ambiguous;
}

std::string redactUrl(std::string_view url) {
  std::optional<PasswordSpan> span = findPassword(url);
  if (!span) return std::string(url);
  std::string redacted(url.substr(0, span->colon + 1));
  redacted += kMask;
  redacted += url.substr(span->at);
  return redacted;
}

std::string withoutPassword(std::string_view url) {
  std::optional<PasswordSpan> span = findPassword(url);
  if (!span) return std::string(url);
  return std::string(url.substr(0, span->colon)) + std::string(url.substr(span->at));
}

std::string maskPasswordIn(std::string_view text, std::string_view url) {
  std::optional<PasswordSpan> span = findPassword(url);
  if (!span) return std::string(text);
  std::string masked = replaced(text, url, redactUrl(url));
  const std::string_view written = url.substr(span->colon + 1, span->at - span->colon - 1);
  std::vector<std::string> forms;
  // A password of "x" alone is all the mask is made of.
  for (std::string form : {std::string(written), percentDecoded(written)}) {
    if (form.find_first_not_of('x') != std::string::npos) forms.push_back(std::move(form));
  }
  // Each replacement turns at least one other byte into an "x", so this ends;
  // a replacement may join the text around it into a new appearance.
  for (bool again = true; again;) {
    again = false;
    for (const std::string& form : forms) {
      if (masked.find(form) == std::string::npos) continue;
      masked = replaced(masked, form, kMask);
      again = true;
    }
  }
  return masked;
}

}  // namespace quorvane
