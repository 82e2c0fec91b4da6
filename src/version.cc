#include "version.h"

#include <string_view>

// Written into the build tree at every build by cmake/version_info.cmake.
#include "version_info.h"

namespace quorvane {

std::string versionText() {
  std::string text = "quorvane " QUORVANE_VERSION;
  if (constexpr std::string_view commit = QUORVANE_COMMIT; !commit.empty()) {
    text += " (";
    text += commit;
    text += ')';
  }
  text += '\n';
  return text;
}

}  // namespace quorvane
