#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <new>
#include <optional>
#include <string_view>

#include "support/cancel.h"
#include "support/descriptor.h"
#include "support/duration.h"
#include "support/environment.h"
#include "support/syserror.h"

extern char** environ;

namespace quorvane {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  // One execute bit of the three is enough, so a file that passes here may still be refused to
  // this user when it is started.
  return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Finds `program` the way a shell would: a name containing "/" is used as it
// is, any other name is searched for in the directories of PATH, where an
// empty entry means the current directory.
Result<std::string> lookPath(const std::string& program) {
  std::string notFound = "exec: \"" + program + "\": executable file not found in $PATH";
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return fail("exec: \"" + program + "\": " + errnoText(errno == 0 ? ENOENT : errno));
  }
  const std::optional<std::string> pathVariable = environmentValue("PATH");
  if (program.empty() || !pathVariable) return fail(notFound);
  std::string_view rest = *pathVariable;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view directory = rest.substr(0, colon);
    // With PATH "/bin::/opt" and the program "ls", the candidates are "/bin/ls", "./ls" and
    // "/opt/ls", and the first executable one wins.
    std::string candidate = directory.empty() ? "./" + program
                                              : std::string(directory) + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
    // Without a colon this was the last entry, which substr took whole because npos means "to the
    // end".
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(notFound);
}

}  // namespace

std::string signalName(int number) {
  switch (number) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(number);
  }
}

namespace {

// The words of ProcessResult::failure for an exit status or a signal.
std::string endText(int exitCode, int signal, bool coreDumped) {
  if (signal != 0) return "signal: " + signalName(signal) + (coreDumped ? " (core dumped)" : "");
  return exitCode == 0 ? std::string() : "exit status " + std::to_string(exitCode);
}

}  // namespace

std::string exitStatusText(int status) {
  if (WIFEXITED(status)) return endText(WEXITSTATUS(status), 0, false);
  if (WIFSIGNALED(status)) return endText(0, WTERMSIG(status), WCOREDUMP(status));
  return "exit status " + std::to_string(status);
}

std::string ProcessResult::failure() const {
  std::string text = endText(exitCode, signal, coreDumped);
  if (text.empty() && cut != Cut::no) return "exit status 0, output still open";
  return text;
}

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& arguments,
                           const ChildSetup& setup) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The state store's password stays with this process: a child (kubectl,
  // its credential plugins, a fetch worker) has no use for it.
  std::vector<char*> envp;
  auto pass = [&envp](const char* entry) {
    if (!std::string_view(entry).starts_with("REDISCLI_AUTH=")) envp.push_back(const_cast<char*>(entry));
  };
  if (setup.environment) {
    for (const std::string& entry : *setup.environment) pass(entry.c_str());
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) pass(*entry);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, setup.input, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (setup.output >= 0) posix_spawn_file_actions_adddup2(&actions, setup.output, STDOUT_FILENO);
  if (setup.errors >= 0) posix_spawn_file_actions_adddup2(&actions, setup.errors, STDERR_FILENO);
  // Nothing but the three standard descriptors reaches the child, even a
  // descriptor opened without close-on-exec (by a library, or by another
  // thread between its open and its fcntl).
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with default signal handling even where we ignore
  // SIGPIPE and SIGXFSZ or handle SIGINT and SIGTERM, and with nothing
  // blocked, whatever a thread of ours holds back meanwhile.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM}) sigaddset(&signals, number);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (setup.ownProcessGroup) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  int spawnError = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) return fail("fork/exec " + path + ": " + errnoText(spawnError));
  return pid;
}

void readBothToEnd(int outputFd, int errorFd, std::string& output, std::string& errors) {
  std::array<pollfd, 2> fds{pollfd{outputFd, POLLIN, 0}, pollfd{errorFd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&output, &errors};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a pipe whose writers are gone may report
      // POLLHUP alone, and the read then returns 0 and ends that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor, so a finished stream keeps its slot
        // without waking the loop, and i still matches its sink. A read error ends the stream just
        // as end of file does, and what arrived before it is kept.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Whether the child has ended, without reaping it.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Milliseconds for poll until `limit` (rounded up), -1 for none.
int pollTimeout(Clock::time_point limit) {
  if (limit == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// What runProcess watches while its child runs: the child's two pipes, a
// descriptor that becomes readable when the child ends (-1: none; the child
// is then looked at every few milliseconds once its pipes are closed), and
// the stop descriptor.
class ChildWatch {
 public:
  // The pipes' contents go to `output` and `errors`; `outputFd` -1 for a
  // child whose standard output is no pipe.
  ChildWatch(pid_t pid, int ended, int outputFd, int errorFd, const ProcessLimits& limits,
             std::string& output, std::string& errors)
      : pid_(pid),
        limits_(limits),
        fds_{pollfd{outputFd, POLLIN, 0}, pollfd{errorFd, POLLIN, 0}, pollfd{ended, POLLIN, 0},
             pollfd{limits.passStop ? stopDescriptor() : -1, POLLIN, 0}},
        sinks_{&output, &errors} {}

  // Reads the pipes until both are closed and the child has ended, or until
  // a limit passes; returns which one cut it short.
  ProcessResult::Cut collect() {
    while (true) {
      notice();
      if (std::optional<ProcessResult::Cut> end = over()) return *end;
      if (::poll(fds_.data(), fds_.size(), timeout()) < 0) {
        if (errno == EINTR) continue;
        fds_[0].fd = fds_[1].fd = -1;  // as at end of file: the child is still waited for
        continue;
      }
      read();
    }
  }

 private:
  bool outputOpen() const { return fds_[0].fd >= 0 || fds_[1].fd >= 0; }

  // Notes a stop request (its grace starts) and the child's end.
  void notice() {
    if (limits_.passStop && stopLimit_ == Clock::time_point::max() && stopRequested()) {
      stopLimit_ = deadlineAfter(Clock::now(), limits_.stopGrace);
      fds_[3].fd = -1;  // readable for good from now on
    }
    if (!exited_ && hasEnded(pid_)) {
      exited_ = true;
      fds_[2].fd = -1;
    }
  }

  std::optional<ProcessResult::Cut> over() const {
    if (exited_ && !outputOpen()) return ProcessResult::Cut::no;
    const Clock::time_point now = Clock::now();
    if (now >= limits_.deadline) return ProcessResult::Cut::atDeadline;
    if (now >= stopLimit_) return ProcessResult::Cut::afterStop;
    return std::nullopt;
  }

  int timeout() const {
    int timeout = pollTimeout(std::min(limits_.deadline, stopLimit_));
    if (fds_[2].fd >= 0 || outputOpen()) return timeout;
    return timeout < 0 ? 10 : std::min(timeout, 10);
  }

  void read() {
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
      if (fds_[i].fd < 0 || fds_[i].revents == 0) continue;
      ssize_t count = readInto(fds_[i].fd, *sinks_[i]);
      if (count == 0 || (count < 0 && errno != EINTR)) fds_[i].fd = -1;
    }
  }

  // Reads what the pipe holds straight into the room left in `sink` (at
  // least kChunk bytes: the string grows as it would by appending), so that
  // a large answer is copied once, from the pipe to where it is read.
  static ssize_t readInto(int fd, std::string& sink) {
    constexpr std::size_t kChunk = 65536;
    const std::size_t size = sink.size();
    const std::size_t room = std::max(kChunk, sink.capacity() - size);
    ssize_t count = 0;
    sink.resize_and_overwrite(size + room, [&](char* data, std::size_t) {
      count = ::read(fd, data + size, room);
      return size + static_cast<std::size_t>(std::max<ssize_t>(count, 0));
    });
    return count;
  }

  const pid_t pid_;
  const ProcessLimits& limits_;
  std::array<pollfd, 4> fds_;
  std::array<std::string*, 2> sinks_;
  Clock::time_point stopLimit_ = Clock::time_point::max();
  bool exited_ = false;
};

// A file that holds `input` whole, read from its start: a pipe would make
// the caller write while the child reads, and block on a child that never
// reads. -1 for an empty input; otherwise a descriptor the caller owns.
Result<int> inputFile(std::string_view input) {
  if (input.empty()) return -1;
  int fd = ::memfd_create("input", MFD_CLOEXEC);
  if (fd < 0) return fail("memfd_create: " + errnoText(errno));
  for (std::size_t done = 0; done < input.size();) {
    ssize_t written = ::write(fd, input.data() + done, input.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      int code = written < 0 ? errno : EIO;
      ::close(fd);
      return fail("write: " + errnoText(code));
    }
    done += static_cast<std::size_t>(written);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    int code = errno;
    ::close(fd);
    return fail("write: " + errnoText(code));
  }
  return fd;
}

}  // namespace

Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& arguments,
                                 const ProcessLimits& limits, std::string_view input) {
  ProcessResult result;
  if (Result<void> ran = runProcessInto(program, arguments, limits, result, nullptr, input); !ran) {
    return std::unexpected(ran.error());
  }
  return result;
}

Result<void> runProcessInto(const std::string& program, const std::vector<std::string>& arguments,
                            const ProcessLimits& limits, ProcessResult& result, SharedOutput* output,
                            std::string_view input) {
  result.output.clear();
  result.errors.clear();
  result.exitCode = result.signal = 0;
  result.coreDumped = false;
  result.cut = ProcessResult::Cut::no;
  auto path = lookPath(program);
  if (!path) return std::unexpected(path.error());
  auto inputFd = inputFile(input);
  if (!inputFd) return std::unexpected(inputFd.error());
  FileDescriptor inputRead(*inputFd);

  // The child's standard output: a pipe, or the shared output's memory file.
  std::optional<SharedOutputRun> shared;
  if (output != nullptr) shared.emplace(*output);
  const int sharedFd = shared ? shared->descriptor() : -1;
  int outputPipe[2] = {-1, -1};
  if (sharedFd < 0 && ::pipe2(outputPipe, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  FileDescriptor outputRead(outputPipe[0]), outputWrite(outputPipe[1]);
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  FileDescriptor errorRead(errorPipe[0]), errorWrite(errorPipe[1]);
  std::string& outputSink = shared && sharedFd < 0 ? shared->pipeSink() : result.output;

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildSetup setup{inputRead.get(), sharedFd >= 0 ? sharedFd : outputWrite.get(), errorWrite.get()};
  setup.ownProcessGroup = true;
  Result<pid_t> started = startProcess(*path, argv, setup);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;

  outputWrite.reset();
  errorWrite.reset();
  inputRead.reset();
  // A SIGINT or SIGTERM that stops the run reaches the child's whole group,
  // as a terminal's would reach the group of the run.
  std::optional<StopForwarding> forwarding;
  if (limits.passStop) forwarding.emplace(-pid);
  FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  bool exhausted = false;
  try {
    result.cut = ChildWatch(pid, ended.get(), outputRead.get(), errorRead.get(), limits, outputSink,
                            result.errors)
                     .collect();
  } catch (const std::bad_alloc&) {
    exhausted = true;
    std::string().swap(outputSink);
    std::string().swap(result.errors);
  }
  // The group is killed while the child is not reaped yet: until then its
  // id cannot name another group. What is left of it when the output is
  // shared memory could write to it while it is read.
  if (exhausted || result.cut != ProcessResult::Cut::no || sharedFd >= 0) ::kill(-pid, SIGKILL);
  outputRead.reset();
  errorRead.reset();

  // The child is not reaped before it is unregistered: until then its pid
  // cannot be taken by another process that a forwarded signal would hit.
  siginfo_t exited{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  forwarding.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait: " + errnoText(errno));
  }
  if (exhausted) return fail("not enough memory to hold the output of " + program);
  if (shared) {
    if (Result<void> collected = shared->collect(program); !collected) return collected;
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.coreDumped = WCOREDUMP(status);
  }
  return {};
}

}  // namespace quorvane
