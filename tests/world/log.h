// Reading the log a test saw: the binary's standard error, or what code of
// this process wrote to its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// Whether `line` begins with a log timestamp, "YYYY/MM/DD HH:MM:SS ".
bool hasLogTimestamp(std::string_view line);

// The log messages in `text`, each without its timestamp. A line without one
// continues the message before it (joined with "\n"), as a message with line
// breaks does; a line before any message is a message of its own.
std::vector<std::string> logMessagesOf(std::string_view text);

// The log messages that `body` writes to this process's standard error.
template <class Body>
std::vector<std::string> logLinesOf(Body body) {
  ::testing::internal::CaptureStderr();
  body();
  return logMessagesOf(::testing::internal::GetCapturedStderr());
}

}  // namespace quorvane::testing
