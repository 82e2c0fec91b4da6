/*
 * Starts child programs with posix_spawn, collects what they write and puts into words how they
 * ended. runProcess ties the steps together: lookPath finds the file, startProcess launches it
 * with two pipes as its output and error, readBothToEnd drains them, and exitStatusText turns the
 * wait status into ProcessResult::failure. The order matters: the pipes are drained before the
 * child is waited for, and signal forwarding ends before the child is reaped.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "support/cancel.h"
#include "support/descriptor.h"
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

// A wait status packs the ending into bits: 768 (0x300) is a normal exit with code 3 and gives
// "exit status 3", while 9 is death by SIGKILL and gives "signal: killed".
std::string exitStatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(status);
}

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& arguments,
                           const ChildSetup& setup) {
  // argv and envp hold pointers into the caller's strings, which must stay alive and unchanged
  // until posix_spawn returns; a null pointer ends each list. The const_cast serves the parameter
  // type, as posix_spawn does not modify the strings.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (setup.environment) {
    envp.reserve(setup.environment->size() + 1);
    for (const std::string& entry : *setup.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they are added. A descriptor made by dup2
  // does not inherit close-on-exec, so the pipe ends that runProcess opens with O_CLOEXEC still
  // reach the program as 1 and 2.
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
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  // posix_spawn returns the error code itself, so the message below is built from spawnError and
  // not from errno.
  int spawnError = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(),
                                 setup.environment ? envp.data() : environ);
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

Result<ProcessResult> runProcess(const std::string& program,
                                 const std::vector<std::string>& arguments) {
  auto path = lookPath(program);
  if (!path) return std::unexpected(path.error());

  int outputPipe[2];
  int errorPipe[2];
  // Close-on-exec is set as the pipe is created, so a program started by another thread at that
  // moment does not inherit an end and hold the pipe open.
  if (::pipe2(outputPipe, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  FileDescriptor outputRead(outputPipe[0]), outputWrite(outputPipe[1]);
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  FileDescriptor errorRead(errorPipe[0]), errorWrite(errorPipe[1]);

  // The child sees the name as it was given in argv[0], not the path that was found.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Result<pid_t> started = startProcess(*path, argv, ChildSetup{-1, outputWrite.get(), errorWrite.get()});
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;

  // This process's write ends have to go before the reading starts: while one stays open its pipe
  // never reaches end of file, and readBothToEnd would not return.
  outputWrite.reset();
  errorWrite.reset();
  // A SIGINT or SIGTERM that stops the run reaches the child too, and the
  // child is still waited for.
  StopForwarding forwarding(pid);

  ProcessResult result;
  readBothToEnd(outputRead.get(), errorRead.get(), result.output, result.errors);

  // The child is not reaped before it is unregistered: until then its pid
  // cannot be taken by another process that a forwarded signal would hit.
  siginfo_t ended{};
  // WNOWAIT waits for the end but leaves the child as a zombie, which keeps its pid reserved while
  // forwarding.end() runs; the waitpid below reaps it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  forwarding.end();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait: " + errnoText(errno));
  }
  result.failure = exitStatusText(status);
  return result;
}

}  // namespace quorvane
