// The one reading of a process environment variable.
#pragma once

#include <optional>
#include <string>

namespace quorvane {

// The value of the environment variable `name`, or nothing when it is unset.
// An empty name is never set. A variable set to "" gives "", so callers that
// treat an empty value as unset say so with `.value_or("")` and a test for
// emptiness, as most do.
std::optional<std::string> environmentValue(const std::string& name);

}  // namespace quorvane
