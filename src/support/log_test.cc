#include "support/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace quorvane {
namespace {

// Runs `body` in a child process whose standard error goes to a pipe, and
// returns what it wrote and its exit status.
std::pair<std::string, int> captureStandardError(void (*body)()) {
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
  return {text, WEXITSTATUS(status)};
}

constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(Log, LinesCarryLocalTimeAndJoinOperandsWithSpaces) {
  auto [text, status] = captureStandardError([] {
    logLine("Namespace: dev");
    logLine({"ssh://h/api.git", "0123", "deploy.yaml"});
    logLine("");
  });
  EXPECT_EQ(status, 0);
  EXPECT_THAT(text, ::testing::MatchesRegex(std::string(kStamp) + "Namespace: dev\n" + kStamp +
                                            "ssh://h/api.git 0123 deploy.yaml\n" + kStamp + "\n"));
}

// A message that ends in a line feed is not given a second one: a file's
// content "name: a\n" is one line, not that line and an undated empty one.
TEST(Log, ALineFeedIsAddedOnlyWhenTheMessageLacksOne) {
  auto [text, status] = captureStandardError([] {
    logLine("name: a");
    logLine("name: a\n");
    logLine("name: a\n\n");
    logLine("\n");
    logLine({"Failed", "file:\n"});
  });
  EXPECT_EQ(status, 0);
  const std::string stamp = kStamp;
  EXPECT_THAT(text, ::testing::MatchesRegex(stamp + "name: a\n" + stamp + "name: a\n" + stamp +
                                            "name: a\n\n" + stamp + "\n" + stamp +
                                            "Failed file:\n"));
}

TEST(Log, FatalWritesTheLineAndExitsWithStatusOne) {
  auto [text, status] = captureStandardError([] {
    logFatal("Missing required field: config");
    logLine("never written");
  });
  EXPECT_EQ(status, 1);
  EXPECT_THAT(text, ::testing::MatchesRegex(std::string(kStamp) + "Missing required field: config\n"));

  auto [ended, endedStatus] = captureStandardError([] { logFatal("partial file\n"); });
  EXPECT_EQ(endedStatus, 1);
  EXPECT_THAT(ended, ::testing::MatchesRegex(std::string(kStamp) + "partial file\n"));
}

}  // namespace
}  // namespace quorvane
