// Runs the built quorvane binary (or any program) as a child with chosen
// arguments, environment and working directory, capturing what it prints.
#pragma once

#include <filesystem>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

// Entries set on top of this process's environment for a child; a value of
// nullopt removes the variable.
using Environment = std::map<std::string, std::optional<std::string>>;

struct Invocation {
  std::vector<std::string> arguments;  // after the program name
  Environment environment;
  std::filesystem::path workingDirectory;  // empty: ours
  std::string input;  // standard input; empty: /dev/null
};

struct Outcome {
  int exitStatus = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string output;  // standard output
  std::string errors;  // standard error

  // The log messages on standard error (logMessagesOf in log.h).
  std::vector<std::string> logMessages() const;
};

// A program started in the background. Its output is read only by wait(), so
// a program that writes more than a pipe holds (64 KiB) blocks until then.
class RunningProgram {
 public:
  RunningProgram(pid_t pid, int outputFd, int errorFd)
      : pid_(pid), outputFd_(outputFd), errorFd_(errorFd) {}
  // Waits when wait() has not been called (and kills nothing).
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // Reads both streams to their end and reaps the program; call it once.
  Outcome wait();

 private:
  pid_t pid_;
  int outputFd_;
  int errorFd_;
  bool waited_ = false;
};

// Starts `program` (a path).
std::unique_ptr<RunningProgram> startProgram(const std::string& program, const Invocation& invocation);

// Runs `program` (a path) to its end.
Outcome runProgram(const std::string& program, const Invocation& invocation);

// Starts, or runs to its end, the quorvane binary of this build.
std::unique_ptr<RunningProgram> startQuorvane(const Invocation& invocation);
Outcome runQuorvane(const Invocation& invocation);

// Brings the object cache entry of `url` in `cacheDir` up to date the way a
// run does, through the binary's fetch worker, so that the next run finds it
// warm. `environment` as for Invocation (HOME, SSH_AUTH_SOCK). Returns the
// worker's error, or empty text.
std::string warmCache(const std::string& cacheDir, const std::string& url, const Environment& environment);

}  // namespace quorvane::testing
