// Errors are values: every fallible call returns std::expected<T, Error>.
// Only main turns an Error into a fatal stop.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quorvane {

// A failure, described by the text that is shown to the user as it stands.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("Could not find commit");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace quorvane
