#include "support/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "world/child_process.h"

namespace quorvane {
namespace {

using testing::captureStandardError;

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

}  // namespace
}  // namespace quorvane
