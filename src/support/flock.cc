#include "support/flock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "support/cancel.h"
#include "support/duration.h"
#include "support/syserror.h"

namespace quorvane {

Result<FlockWait> waitForFlock(int fd, const std::string& path, std::chrono::milliseconds patience,
                               std::chrono::milliseconds retryEvery,
                               const std::function<void()>& beforePause) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = deadlineAfter(Clock::now(), patience);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(pathErrorText("flock", path, errno));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return FlockWait::timedOut;
    if (beforePause) beforePause();
    if (sleepUnlessStopped(std::min(retryEvery, left))) return FlockWait::stopped;
  }
  return FlockWait::taken;
}

}  // namespace quorvane
