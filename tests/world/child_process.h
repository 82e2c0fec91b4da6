// For unit tests of code that ends or changes the whole process (a fatal
// stop, signal handlers): runs it in a forked child instead.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace quorvane::testing {

// Runs `body` in a child process whose standard error goes to a pipe, and
// returns what it wrote and how it ended: its exit status, or 128 plus the
// signal that ended it.
inline std::pair<std::string, int> captureStandardError(void (*body)()) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, count);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

}  // namespace quorvane::testing
