/*
 * Copies the value out of getenv's storage, so later changes to the environment do not alter the
 * result.
 */
#include "support/environment.h"

#include <cstdlib>

namespace quorvane {

std::optional<std::string> environmentValue(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace quorvane
