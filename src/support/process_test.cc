#include "support/process.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

ProcessResult runShell(const std::string& script) {
  auto result = runProcess("sh", {"-c", script});
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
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
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
  auto result = runProcess("printf", {"%s|", "a b", "$(echo no)", ";", ""});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "a b|$(echo no)|;||");
}

TEST(RunProcess, StandardInputIsEmpty) {
  ProcessResult result = runShell("wc -c");
  EXPECT_EQ(result.output.find_first_not_of(" "), result.output.find('0'));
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
