// Waiting for an exclusive flock on a descriptor, the way every lock file and
// locked directory of the tool is taken. The kernel drops such a lock when
// its holder dies, so a killed run never leaves one behind.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "support/error.h"

namespace quorvane {

// How a wait for a flock ended.
enum class FlockWait { taken, timedOut, stopped };

// Takes an exclusive flock on `fd` (an open file or directory, named `path`
// in errors), trying again every `retryEvery` (less near the end) until
// `patience` has passed; a patience of zero tries once. `beforePause`, when
// set, is called before each pause. A stop request (support/cancel.h) ends
// the wait at once. Errors: "flock PATH: TEXT" for any failure other than
// the lock being held elsewhere.
[[nodiscard]] Result<FlockWait> waitForFlock(int fd, const std::string& path,
                                             std::chrono::milliseconds patience,
                                             std::chrono::milliseconds retryEvery,
                                             const std::function<void()>& beforePause);

}  // namespace quorvane
