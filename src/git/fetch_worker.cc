#include "git/fetch_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "git/mirror.h"
#include "git/object_cache.h"
#include "support/environment.h"
#include "support/syserror.h"

namespace quorvane {
FetchReport performFetch(const FetchRequest& request, const std::function<void()>& activity) {
  auto failed = [](std::string error) { return FetchReport{false, std::move(error), {}}; };
  const std::string packDirectory = request.jobDirectory + "/pack";
  removePath(packDirectory);
  if (::mkdir(packDirectory.c_str(), 0700) != 0) {
    return failed(pathErrorText("mkdir", packDirectory, errno));
  }

  auto lock = FileLock::acquire(request.entry.lockFile, request.lockPatience, activity);
  std::string mirror = request.entry.mirror;
  if (!lock || !*lock) {
    // Another run has held the entry for too long, or it cannot be locked at
    // all: fetch everything into a mirror of this worker's own.
    mirror = request.jobDirectory + "/mirror.git";
    removePath(mirror);
  }
  auto snapshot = updateMirror(mirror, request.remote, request.afresh, activity);
  if (!snapshot) return failed(snapshot.error().message);
  if (Result<void> linked = linkPacks(mirror, packDirectory); !linked) {
    return failed(linked.error().message);
  }
  return FetchReport{true, "", std::move(*snapshot)};
}

// A worker whose parent died before it got here is a worker all the same: it
// must not take itself for a run without options and log a complaint into
// the dead run's log.
bool isFetchWorker() { return !environmentValue(kFetchWorkerVariable).value_or("").empty(); }

int runFetchWorker() {
  // Dies with the parent. Checking the parent again afterwards closes the
  // window in which it could have died before the request took effect.
  const std::string parent = environmentValue(kFetchWorkerVariable).value_or("");
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != parent) return 1;
  // Nothing the parent had open is ours to use.
  ::close_range(3, ~0U, 0);

  std::string input;
  char buffer[4096];
  while (true) {
    ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    input.append(buffer, static_cast<std::size_t>(count));
  }
  FrameReader frames;
  frames.append(input);
  auto frame = frames.next();
  if (!frame || frame->first != FrameType::request) return 1;
  Result<FetchRequest> request = decodeRequest(frame->second);
  if (!request) return 1;

  // The parent reads only while it waits for a fetch; while it applies
  // manifests for a long time the pipe may fill, and a sign of life that
  // does not fit is dropped rather than stopping the fetch.
  (void)::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  const std::string activityFrame = encodeFrame(FrameType::activity, "");
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto activity = [&] {
    auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(100)) return;
    last = now;
    ssize_t written;
    do {
      written = ::write(STDOUT_FILENO, activityFrame.data(), activityFrame.size());
    } while (written < 0 && errno == EINTR);
    // A frame is five bytes, below the size a pipe writes whole or not at all.
    if (written < 0 && errno != EAGAIN) std::_Exit(1);
  };
  FetchReport report = performFetch(*request, activity);
  return writeFrame(STDOUT_FILENO, FrameType::report, encodeReport(report)) ? 0 : 1;
}

}  // namespace quorvane
