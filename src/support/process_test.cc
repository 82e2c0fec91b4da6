#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whether the process `pid` is gone (or a zombie, dead but not yet reaped
// by whoever inherited it), waiting up to 10 seconds for it.
bool endsSoon(pid_t pid) {
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    std::size_t close = line.rfind(')');
    if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

ProcessResult runShell(const std::string& script) {
  auto result = runProcess("sh", {"-c", script});
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  // A failed start has already been recorded above; the empty result lets the calling test go on
  // without reading a missing value.
  return result.value_or(ProcessResult{});
}

TEST(RunProcess, CapturesBothStreamsSeparately) {
  ProcessResult result = runShell("printf 'out\\n'; printf 'err' >&2");
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, "out\n");
  EXPECT_EQ(result.errors, "err");
}

TEST(RunProcess, DescribesHowTheProgramEnded) {
  struct Case {
    std::string script, failure;
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -PIPE $$", "signal: broken pipe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runShell(c.script).failure(), c.failure) << c.script;
  }
  // The same as numbers, which callers compare instead of the text.
  ProcessResult three = runShell("exit 3");
  EXPECT_EQ(three.exitCode, 3);
  EXPECT_EQ(three.signal, 0);
  ProcessResult terminated = runShell("kill -TERM $$");
  EXPECT_EQ(terminated.exitCode, 0);
  EXPECT_EQ(terminated.signal, SIGTERM);
  EXPECT_FALSE(terminated.succeeded());
}

// A child that does not end by the deadline, or leaves a descendant holding
// its output open, is killed with its whole process group, and what it
// wrote until then is kept.
TEST(RunProcess, ADeadlineEndsTheChildAndItsProcessGroup) {
  struct Case {
    const char* name;
    const char* script;  // prints the pid of a descendant first
    int exitCode, signal;
    const char* failure;
  };
  const Case cases[] = {
      {"a child that hangs", "sleep 60 & echo $!; exec sleep 60", 0, SIGKILL, "signal: killed"},
      {"a child that exits, its descendant holding the output", "sleep 60 & echo $!; exit 0", 0, 0,
       "exit status 0, output still open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessLimits limits;
    limits.deadline = Clock::now() + 300ms;
    auto begin = Clock::now();
    auto result = runProcess("sh", {"-c", c.script}, limits);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_LT(Clock::now() - begin, 30s);  // well before the 60 s of the sleeps
    EXPECT_TRUE(result->timedOut());
    EXPECT_FALSE(result->succeeded());
    EXPECT_EQ(result->exitCode, c.exitCode);
    EXPECT_EQ(result->signal, c.signal);
    EXPECT_EQ(result->failure(), c.failure);
    pid_t descendant = std::atoi(result->output.c_str());
    ASSERT_GT(descendant, 1) << result->output;
    EXPECT_TRUE(endsSoon(descendant));
  }
  // A deadline that is not reached changes nothing.
  ProcessLimits later;
  later.deadline = Clock::now() + 60s;
  auto quick = runProcess("sh", {"-c", "echo done"}, later);
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(quick->succeeded());
  EXPECT_EQ(quick->output, "done\n");
}

// The state store's password stays with the tool; the rest of the
// environment reaches the child as it is, whether inherited or given.
TEST(RunProcess, ChildrenNeverGetTheRedisPassword) {
  ASSERT_EQ(::setenv("REDISCLI_AUTH", "s3cret", 1), 0);
  ASSERT_EQ(::setenv("QUORVANE_TEST_KEPT", "kept value", 1), 0);
  auto inherited = runProcess("sh", {"-c", "env"});
  ::unsetenv("REDISCLI_AUTH");
  ::unsetenv("QUORVANE_TEST_KEPT");
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(inherited->output.find("REDISCLI_AUTH"), std::string::npos);
  EXPECT_NE(inherited->output.find("\nQUORVANE_TEST_KEPT=kept value\n"), std::string::npos);

  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  std::vector<std::string> environment = {"A=1", "REDISCLI_AUTH=s3cret", "REDISCLI_AUTHX=2"};
  auto started = startProcess("/usr/bin/env", {"env"}, ChildSetup{-1, output[1], -1, &environment});
  ::close(output[1]);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  std::string given;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(output[0], buffer, sizeof buffer)) > 0) given.append(buffer, count);
  ::close(output[0]);
  int status = 0;
  ::waitpid(*started, &status, 0);
  EXPECT_EQ(given, "A=1\nREDISCLI_AUTHX=2\n");
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
  // printf repeats its format for each argument, so four arguments give four bars, the last one
  // for the empty string.
  auto result = runProcess("printf", {"%s|", "a b", "$(echo no)", ";", ""});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "a b|$(echo no)|;||");
}

TEST(RunProcess, StandardInputIsEmpty) {
  ProcessResult result = runShell("wc -c");
  // Some versions of wc pad the count with spaces, so the check is that the first character after
  // them is the "0".
  EXPECT_EQ(result.output.find_first_not_of(" "), result.output.find('0'));
}

// The input is there whole from the start, whatever the child does with
// it: read all of it (more than a pipe holds), part of it, or nothing.
TEST(RunProcess, StandardInputHoldsTheGivenText) {
  const std::string large(3 * 1048576 + 7, 'i');
  struct Case {
    const char* script;
    std::string input;
    std::string output;
  } cases[] = {
      {"cat", "line one\nline two", "line one\nline two"},
      {"wc -c | tr -d ' '", large, std::to_string(large.size()) + "\n"},
      {"head -c 4", large, "iiii"},
      {"echo ignored", large, "ignored\n"},
  };
  for (const Case& c : cases) {
    auto result = runProcess("sh", {"-c", c.script}, {}, c.input);
    ASSERT_TRUE(result.has_value()) << c.script << ": " << result.error().message;
    EXPECT_TRUE(result->succeeded()) << c.script;
    EXPECT_EQ(result->output, c.output) << c.script;
  }
  // Nothing of it is left open in the caller.
  auto fds = runShell("ls /proc/" + std::to_string(::getpid()) + "/fd | wc -l");
  auto again = runProcess("sh", {"-c", "cat >/dev/null"}, {}, "x");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(runShell("ls /proc/" + std::to_string(::getpid()) + "/fd | wc -l").output, fds.output);
}

TEST(RunProcess, LargeOutputOnBothStreamsAtOnce) {
  // 1 MiB on each stream, interleaved, more than any pipe buffer holds.
  ProcessResult result = runShell(
      "head -c 1048576 /dev/zero | tr '\\0' o & head -c 1048576 /dev/zero | tr '\\0' e >&2; wait");
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, std::string(1048576, 'o'));
  EXPECT_EQ(result.errors, std::string(1048576, 'e'));
}

TEST(RunProcess, MissingProgram) {
  auto result = runProcess("quorvane-no-such-program", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "exec: \"quorvane-no-such-program\": executable file not found in $PATH");
}

}  // namespace
}  // namespace quorvane
