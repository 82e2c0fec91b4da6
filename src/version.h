// The version that -version prints: the project version, and the commit the
// binary was built from when the build had one to tell.
#pragma once

#include <string>

namespace quorvane {

// "quorvane VERSION\n", or "quorvane VERSION (COMMIT)\n" with the first 12
// hexadecimal digits of the commit when the source tree was a Git checkout at
// build time.
std::string versionText();

}  // namespace quorvane
