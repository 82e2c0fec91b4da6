#include "run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/locks.h"
#include "support/cancel.h"
#include "world/child_process.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::captureStandardError;

// What a run in a child process returned: its error, or "ok".
std::string endedAs(const Result<void>& ended) { return ended ? "ok" : ended.error().message; }

// The child reports its run's outcome as the last line of its standard error.
void report(const Result<void>& ended) {
  std::string line = "ended: " + endedAs(ended) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string lastLine(std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  return text.substr(text.rfind('\n') + 1);  // npos + 1 is 0
}

// Nothing listens on port 1 of the loopback address.
constexpr const char* kRefusedRedis = "127.0.0.1:1";

Options deploymentOptions(std::string configFile) {
  Options options;
  options.configFile = std::move(configFile);
  return options;
}

Options clearStateOptions(std::string redis) {
  Options options;
  options.clearState = true;
  options.redisAddr = std::move(redis);
  options.namespaceName = "dev";
  return options;
}

// Once a stop was requested, whatever fails afterwards is reported as the
// stop (it may well be the stop's doing); the clear-state mode's checks of
// its request come first and keep their own text.
TEST(RunErrors, AFailureAfterAStopRequestIsReportedAsTheStop) {
  static int stopWith = 0;
  static void (*runs[])() = {
      [] { report(runDeployment(deploymentOptions("/nonexistent/config.yaml"))); },
      [] { report(runDeployment(Options{})); },
      [] { report(runClearState(clearStateOptions(kRefusedRedis))); },
      [] { report(runClearState(clearStateOptions(""))); },
  };
  // The outcome of each run without a stop request, and after SIGTERM.
  const std::pair<std::string, std::string> outcomes[] = {
      {"open /nonexistent/config.yaml: no such file or directory", "Stopped by signal: terminated"},
      {"Missing required field: config", "Stopped by signal: terminated"},
      {"dial tcp 127.0.0.1:1: connection refused", "Stopped by signal: terminated"},
      {"-clear-state needs -redis: the Redis server whose state to clear",
       "-clear-state needs -redis: the Redis server whose state to clear"},
  };
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    for (int signal : {0, SIGTERM}) {
      stopWith = signal;
      static void (*current)() = nullptr;
      current = runs[i];
      auto [text, status] = captureStandardError([] {
        if (!installStopHandler()) ::_exit(3);
        if (stopWith != 0) ::raise(stopWith);
        current();
      });
      EXPECT_EQ(status, 0) << text;
      const std::string& expected = signal == 0 ? outcomes[i].first : outcomes[i].second;
      EXPECT_EQ(lastLine(text), "ended: " + expected)
          << "case " << i << ", signal " << signal;
    }
  }
}

TEST(RunErrors, TheStopNamesTheFirstSignal) {
  auto [text, status] = captureStandardError([] {
    if (!installStopHandler()) ::_exit(3);
    ::raise(SIGINT);
    ::raise(SIGTERM);
    report(runDeployment(Options{}));
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lastLine(text), "ended: Stopped by signal: interrupt");
}

class RunLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvane-run-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
    std::filesystem::create_directory(directory + "/bin");
    std::filesystem::create_directory(directory + "/k8s");
  }
  void TearDown() override { std::filesystem::remove_all(directory); }
  std::string directory;
};

// A run that fails while it holds the work directory's lock has released it
// by the time its error reaches the caller: the next run can take it at once.
TEST_F(RunLockTest, AFailedRunHasReleasedTheWorkDirectoryWhenItsErrorArrives) {
  const std::string config = directory + "/config.yaml";
  std::ofstream(config) << "baseDir: " << directory << "/work/\nkubernetesFolder: " << directory
                        << "/k8s\nlockWait: 0s\n";
  // No kubectl on PATH: creating the namespace fails.
  const char* path = ::getenv("PATH");
  const std::string savedPath = path != nullptr ? path : "";
  ::setenv("PATH", (directory + "/bin").c_str(), 1);
  ::testing::internal::CaptureStderr();
  Result<void> ended = runDeployment(deploymentOptions(config));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::setenv("PATH", savedPath.c_str(), 1);

  ASSERT_FALSE(ended) << log;
  EXPECT_EQ(ended.error().message, "exec: \"kubectl\": executable file not found in $PATH") << log;
  auto next = WorkDirectoryLock::take(directory + "/work/", LockWait{0ms, "0s"});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(*next, nullptr);
}

}  // namespace
}  // namespace quorvane
