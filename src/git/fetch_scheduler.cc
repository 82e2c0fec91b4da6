#include "git/fetch_scheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "git/fetch_protocol.h"
#include "git/object_cache.h"
#include "support/cancel.h"
#include "support/process.h"
#include "support/syserror.h"

extern char** environ;

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;

// A started worker, reaped by a thread of its own the moment it ends, so that
// no finished worker stays a zombie while the run applies manifests. The
// thread waits for the end without reaping first and reaps under the lock
// that kill() takes: a signal never reaches another process that reuses the
// id.
class Worker {
 public:
  explicit Worker(pid_t pid) : pid_(pid) {
    try {
      reaper_ = std::thread([this] { reap(); });
    } catch (const std::system_error&) {
      // Without a thread of its own it is reaped by end().
    }
  }
  ~Worker() {
    kill();
    (void)end();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void kill() {
    std::lock_guard lock(mutex_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  // Waits until the worker has ended and been reaped; returns its wait status.
  int end() {
    if (reaper_.joinable()) {
      reaper_.join();
    } else if (!reaped_) {
      reap();
    }
    return status_;
  }

 private:
  void reap() {
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  const pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reaper_;
};

enum class State { pending, running, done };

}  // namespace

struct FetchScheduler::Job {
  Remote remote;
  CacheEntry entry;     // also keeps fetches of one remote apart
  bool first = false;   // the mirror did not exist when the worker started
  std::string directory;
  bool afresh = false;
  State state = State::pending;
  std::unique_ptr<Worker> worker;
  int output = -1;  // the worker's standard output
  FrameReader frames;
  std::optional<FetchReport> report;
  Clock::time_point lastActivity;
  std::optional<Result<Prefetched>> outcome;
};

Result<std::unique_ptr<FetchScheduler>> FetchScheduler::start(FetchSettings settings,
                                                              std::vector<Remote> remotes) {
  auto staging = StagingArea::create(settings.cacheDir);
  if (!staging) return std::unexpected(staging.error());
  std::unique_ptr<FetchScheduler> scheduler(
      new FetchScheduler(std::move(settings), std::move(*staging)));
  for (std::size_t i = 0; i < remotes.size(); ++i) {
    auto job = std::make_unique<Job>(std::move(remotes[i]));
    job->entry = cacheEntry(scheduler->settings_.cacheDir, job->remote);
    job->directory = scheduler->staging_->path() + "/" + std::to_string(i);
    scheduler->jobs_.push_back(std::move(job));
  }
  scheduler->startWorkers();
  return scheduler;
}

FetchScheduler::FetchScheduler(FetchSettings settings, std::unique_ptr<StagingArea> staging)
    : settings_(std::move(settings)), staging_(std::move(staging)) {}

FetchScheduler::~FetchScheduler() { abort(); }

void FetchScheduler::abort() {
  for (auto& owned : jobs_) {
    Job& job = *owned;
    if (job.state == State::running) {
      job.worker->kill();
      finish(job, "fetch aborted");
    } else if (job.state == State::pending) {
      job.state = State::done;
      job.outcome = fail("fetch aborted");
    }
  }
}

PrefetchSource FetchScheduler::source(std::size_t index) {
  return PrefetchSource{jobs_.at(index)->remote, [this, index] { return wait(index); },
                        [this, index] { return fetchAfresh(index); }};
}

Result<Prefetched> FetchScheduler::wait(std::size_t index) {
  Job& job = *jobs_.at(index);
  while (job.state != State::done) {
    // A run asked to stop waits for no fetch: the caller stops at its next
    // step, and the workers are not needed any more.
    if (stopRequested()) {
      abort();
      return fail("fetch aborted");
    }
    startWorkers();
    pollOnce();
  }
  return *job.outcome;
}

Result<Prefetched> FetchScheduler::fetchAfresh(std::size_t index) {
  Job& job = *jobs_.at(index);
  if (job.state == State::running) return wait(index);
  job.state = State::pending;
  job.afresh = true;
  job.outcome.reset();
  return wait(index);
}

// Starts pending fetches in order while fewer than `parallel` run (and fewer
// than `parallelFirstFetches` first fetches), leaving out those whose cache
// entry a running fetch holds.
void FetchScheduler::startWorkers() {
  std::size_t running = 0;
  std::size_t firsts = 0;
  for (const auto& job : jobs_) {
    if (job->state != State::running) continue;
    ++running;
    if (job->first) ++firsts;
  }
  for (auto& owned : jobs_) {
    Job& job = *owned;
    if (running >= std::max<std::size_t>(settings_.parallel, 1)) return;
    if (job.state != State::pending) continue;
    bool busy = std::any_of(jobs_.begin(), jobs_.end(), [&job](const auto& other) {
      return other->state == State::running && other->entry.mirror == job.entry.mirror;
    });
    if (busy) continue;
    struct stat info{};
    bool first = job.afresh || ::stat(job.entry.mirror.c_str(), &info) != 0;
    if (first && firsts >= std::max<std::size_t>(settings_.parallelFirstFetches, 1)) continue;
    job.first = first;
    launch(job);
    if (job.state != State::running) continue;
    ++running;
    if (first) ++firsts;
  }
}

void FetchScheduler::launch(Job& job) {
  job.report.reset();
  job.frames = FrameReader();
  if (::mkdir(job.directory.c_str(), 0700) != 0 && errno != EEXIST) {
    job.state = State::done;
    job.outcome = fail(pathErrorText("mkdir", job.directory, errno));
    return;
  }
  int request[2];
  int output[2];
  if (::pipe2(request, O_CLOEXEC) != 0) {
    job.state = State::done;
    job.outcome = fail("pipe: " + errnoText(errno));
    return;
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    int code = errno;
    ::close(request[0]);
    ::close(request[1]);
    job.state = State::done;
    job.outcome = fail("pipe: " + errnoText(code));
    return;
  }

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(std::string(kFetchWorkerVariable) + "=")) {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back(std::string(kFetchWorkerVariable) + "=" + std::to_string(::getpid()));
  // Standard error stays the run's own.
  Result<pid_t> started = startProcess(settings_.workerProgram, {settings_.workerProgram},
                                       ChildSetup{request[0], output[1], -1, &environment});
  ::close(request[0]);
  ::close(output[1]);
  if (!started) {
    ::close(request[1]);
    ::close(output[0]);
    job.state = State::done;
    job.outcome = std::unexpected(started.error());
    return;
  }
  job.worker = std::make_unique<Worker>(*started);
  job.output = output[0];
  job.state = State::running;
  job.lastActivity = Clock::now();

  FetchRequest fetchRequest{job.remote, job.entry, job.directory, job.afresh,
                            settings_.stallTimeout.count() > 0
                                ? std::chrono::milliseconds(settings_.stallTimeout)
                                : std::chrono::milliseconds(std::chrono::hours(24 * 365))};
  // The worker reads the whole request before anything else; a worker that
  // died meanwhile shows up as its end of file.
  (void)writeFrame(request[1], FrameType::request, encodeRequest(fetchRequest));
  ::close(request[1]);
}

// Waits until a running worker says something, ends or stalls, and deals with
// it.
void FetchScheduler::pollOnce() {
  std::vector<pollfd> fds;
  std::vector<Job*> owners;
  const bool watched = settings_.stallTimeout.count() > 0;
  auto deadline = Clock::time_point::max();
  for (auto& job : jobs_) {
    if (job->state != State::running) continue;
    fds.push_back(pollfd{job->output, POLLIN, 0});
    owners.push_back(job.get());
    if (watched) deadline = std::min(deadline, job->lastActivity + settings_.stallTimeout);
  }
  if (fds.empty()) return;
  if (stopDescriptor() >= 0) fds.push_back(pollfd{stopDescriptor(), POLLIN, 0});
  int timeout = -1;
  if (watched) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    timeout = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 1000));
  }
  int ready = ::poll(fds.data(), fds.size(), timeout);
  if (ready < 0 && errno != EINTR) return;
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (ready > 0 && fds[i].revents != 0) readFrom(*owners[i]);
  }
  if (!watched) return;
  for (Job* job : owners) {
    if (job->state == State::running &&
        Clock::now() - job->lastActivity >= settings_.stallTimeout) {
      job->worker->kill();
      finish(*job, "no data from the server for " +
                       std::to_string(settings_.stallTimeout.count()) + " seconds");
    }
  }
}

void FetchScheduler::readFrom(Job& job) {
  char buffer[65536];
  ssize_t count = ::read(job.output, buffer, sizeof buffer);
  if (count < 0 && errno == EINTR) return;
  if (count <= 0) {
    finish(job, std::nullopt);
    return;
  }
  job.frames.append(std::string_view(buffer, static_cast<std::size_t>(count)));
  while (auto frame = job.frames.next()) {
    job.lastActivity = Clock::now();
    if (frame->first != FrameType::report) continue;
    Result<FetchReport> report = decodeReport(frame->second);
    if (report) job.report = std::move(*report);
  }
}

// Waits for the worker's end and settles the fetch's outcome: `failure` when
// given, otherwise the worker's report.
void FetchScheduler::finish(Job& job, std::optional<std::string> failure) {
  int status = job.worker->end();
  job.worker.reset();
  ::close(job.output);
  job.output = -1;
  job.state = State::done;
  if (failure) {
    job.outcome = fail(*failure);
  } else if (!job.report) {
    std::string how = exitStatusText(status);
    job.outcome = fail("fetch worker failed: " + (how.empty() ? std::string("no report") : how));
  } else if (!job.report->ok) {
    job.outcome = fail(job.report->error);
  } else {
    job.outcome = Prefetched{std::move(job.report->snapshot), job.directory + "/pack"};
  }
  job.report.reset();
}

}  // namespace quorvane
