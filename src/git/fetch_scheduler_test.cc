#include "git/fetch_scheduler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "world/poll.h"

namespace quorvane {
namespace {

using testing::eventually;

// Whether this process has a child that has ended and not been reaped.
bool hasZombieChild() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;  // no child
  return info.si_pid != 0;
}

// A cache directory and stand-ins for the worker program, shell scripts that
// read the request and then do what a test needs.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A worker that ends before its request is written must not end us.
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/quorvane-scheduler-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/cache");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string worker(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\ncat >/dev/null\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  FetchSettings settings(const std::string& program) {
    FetchSettings chosen{dir_ + "/cache"};
    chosen.workerProgram = program;
    return chosen;
  }

  std::string dir_;
};

TEST_F(SchedulerTest, AWorkerIsReapedAsItEndsAndItsStatusKept) {
  std::string program = worker("ends", ": > " + dir_ + "/ended; exit 3");
  auto scheduler = FetchScheduler::start(settings(program), {Remote("https://h/a.git")});
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error().message;
  // Nobody waits for the fetch meanwhile, as while a run applies manifests.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ + "/ended"); }));
  EXPECT_TRUE(eventually([] { return !hasZombieChild(); }));
  Result<Prefetched> fetched = (*scheduler)->wait(0);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message, "fetch worker failed: exit status 3");
}

TEST_F(SchedulerTest, StalledAndAbortedWorkersAreKilledAndReaped) {
  std::string program = worker("hangs", "exec sleep 60");
  FetchSettings watched = settings(program);
  watched.stallTimeout = std::chrono::seconds(1);
  auto stalling = FetchScheduler::start(watched, {Remote("https://h/a.git")});
  ASSERT_TRUE(stalling.has_value()) << stalling.error().message;
  Result<Prefetched> stalled = (*stalling)->wait(0);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().message, "no data from the server for 1 seconds");

  FetchSettings unwatched = settings(program);
  unwatched.stallTimeout = std::chrono::seconds(0);
  auto aborting = FetchScheduler::start(unwatched, {Remote("https://h/a.git"), Remote("https://h/b.git")});
  ASSERT_TRUE(aborting.has_value()) << aborting.error().message;
  (*aborting)->abort();
  for (std::size_t index : {0u, 1u}) {
    Result<Prefetched> aborted = (*aborting)->wait(index);
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().message, "fetch aborted");
  }
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1) << "a child is left";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quorvane
