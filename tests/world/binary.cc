/*
 * Runs a program as a child process with a chosen environment, arguments, input and working
 * directory, and collects its output, errors and exit. startProgram forks and hands the pid and
 * the read ends of two pipes to a RunningProgram, whose wait drains the pipes and then reaps the
 * child. The run functions start and wait in one go, while startQuorvane leaves the child running
 * so that a test can signal it first. warmCache builds on this to send one encoded request to the
 * binary and decode the report it prints.
 */
#include "world/binary.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <csignal>

#include "git/fetch_worker.h"
#include "support/process.h"
#include "world/log.h"
#include "world/temp_dir.h"

extern char** environ;

namespace quorvane::testing {

std::vector<std::string> Outcome::logMessages() const { return logMessagesOf(errors); }

std::unique_ptr<RunningProgram> startProgram(const std::string& program, const Invocation& invocation) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  // An entry without a value removes the inherited variable; one with a value replaces or adds it.
  for (const auto& [name, value] : invocation.environment) {
    if (value) environment[name] = *value;
    else environment.erase(name);
  }
  // envp and argv hold pointers into these strings, so each vector is filled completely before its
  // addresses are taken and must live until execve.
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), invocation.arguments.begin(), invocation.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps the original descriptors out of the new program; the dup2 copies on 0, 1
  // and 2 stay open.
  int outputPipe[2], errorPipe[2];
  if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
    return std::make_unique<RunningProgram>(-1, -1, -1);
  }
  // A child that exits before reading its input must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  int inputPipe[2] = {-1, -1};
  if (!invocation.input.empty() && ::pipe2(inputPipe, O_CLOEXEC) != 0) {
    return std::make_unique<RunningProgram>(-1, -1, -1);
  }
  std::string directory = invocation.workingDirectory.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int input = inputPipe[0] >= 0 ? inputPipe[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(input, STDIN_FILENO);
    ::dup2(outputPipe[1], STDOUT_FILENO);
    ::dup2(errorPipe[1], STDERR_FILENO);
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outputPipe[1]);
  ::close(errorPipe[1]);
  if (inputPipe[0] >= 0) {
    // Small inputs only: the child's output is not read meanwhile.
    ::close(inputPipe[0]);
    // A short write drops only the part sent; an error other than EINTR, such as EPIPE from a
    // child that has exited, ends the writing quietly.
    std::string_view rest = invocation.input;
    while (!rest.empty()) {
      ssize_t written = ::write(inputPipe[1], rest.data(), rest.size());
      if (written <= 0 && errno != EINTR) break;
      if (written > 0) rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(inputPipe[1]);
  }
  return std::make_unique<RunningProgram>(pid, outputPipe[0], errorPipe[0]);
}

RunningProgram::~RunningProgram() {
  if (!waited_) (void)wait();
}

// Does nothing after wait has begun, since a reaped pid may belong to another process.
void RunningProgram::signal(int number) const {
  if (pid_ > 0 && !waited_) ::kill(pid_, number);
}

Outcome RunningProgram::wait() {
  Outcome outcome;
  if (waited_) return outcome;
  waited_ = true;
  // waitpid would take -1 to mean any child of this process.
  if (pid_ <= 0) {
    outcome.errors = "pipe failed";
    return outcome;
  }
  // Reading comes before waitpid: a child blocked on a full pipe would never exit.
  readBothToEnd(outputFd_, errorFd_, outcome.output, outcome.errors);
  ::close(outputFd_);
  ::close(errorFd_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

Outcome runProgram(const std::string& program, const Invocation& invocation) {
  return startProgram(program, invocation)->wait();
}

std::unique_ptr<RunningProgram> startQuorvane(const Invocation& invocation) {
  return startProgram(QUORVANE_BINARY, invocation);
}

Outcome runQuorvane(const Invocation& invocation) { return runProgram(QUORVANE_BINARY, invocation); }

std::string warmCache(const std::string& cacheDir, const std::string& url,
                      const Environment& environment) {
  TempDir job;
  Invocation invocation;
  invocation.environment = environment;
  // Set after the caller's environment is copied, so it wins over an entry of the same name.
  invocation.environment[kFetchWorkerVariable] = std::to_string(::getpid());
  FetchRequest request{Remote(url), cacheDir, job.path().string(), false, std::chrono::seconds(60)};
  invocation.input = encodeFrame(FrameType::request, encodeRequest(request));
  Outcome outcome = runQuorvane(invocation);
  FrameReader frames;
  frames.append(outcome.output);
  // The first report frame decides the result: an empty string for success, otherwise the reason.
  while (auto frame = frames.next()) {
    if (frame->first != FrameType::report) continue;
    Result<FetchReport> report = decodeReport(frame->second);
    if (!report) return report.error().message;
    return report->ok ? "" : report->error;
  }
  return "no report from the fetch worker: " + outcome.errors;
}

}  // namespace quorvane::testing
