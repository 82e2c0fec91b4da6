#include "support/shared_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Runs `script` with its standard output into `output`.
ProcessResult runInto(SharedOutput& output, const std::string& script) {
  ProcessResult result;
  Result<void> ran = runProcessInto("sh", {"-c", script}, {}, result, &output);
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
  return result;
}

// Each run's text is what that run wrote, whatever an earlier one left;
// zero bytes follow it; its standard error and status are the result's.
TEST(SharedOutput, EachRunShowsWhatItWroteFollowedByPadding) {
  SharedOutput output;
  EXPECT_EQ(output.text(), "");
  ProcessResult big = runInto(output, "head -c 3000000 /dev/zero | tr '\\0' x; printf 'end' ; exit 3");
  EXPECT_EQ(big.exitCode, 3);
  EXPECT_EQ(big.output, "");
  ASSERT_EQ(output.text().size(), 3000003u);
  EXPECT_TRUE(output.text().ends_with("xxend"));
  const char* kept = output.text().data();

  ProcessResult small = runInto(output, "printf 'short'; printf 'why' >&2");
  EXPECT_TRUE(small.succeeded());
  EXPECT_EQ(small.errors, "why");
  EXPECT_EQ(output.text(), "short");
  for (std::size_t i = 0; i < kOutputPadding; ++i) {
    ASSERT_EQ(output.text().data()[output.text().size() + i], '\0') << i;
  }
  // The memory of the larger answer serves the smaller one.
  EXPECT_EQ(output.text().data(), kept);

  runInto(output, "true");
  EXPECT_EQ(output.text(), "");
}

// Once the child has ended, what it left behind in its process group is
// killed: nothing writes to the output while it is read.
TEST(SharedOutput, WhatTheChildLeftBehindCannotWriteLater) {
  SharedOutput output;
  ProcessResult result = runInto(output, "printf 'first'; (sleep 5; printf 'late') 2>/dev/null & echo $! >&2");
  EXPECT_TRUE(result.succeeded());
  const pid_t left = std::stoi(result.errors);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(output.text(), "first");
  // Gone, or dead and not reaped by whoever inherited it.
  std::ifstream stat("/proc/" + std::to_string(left) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    EXPECT_EQ(line.substr(line.rfind(')') + 2, 1), "Z") << line;
  }
}

}  // namespace
}  // namespace quorvane
