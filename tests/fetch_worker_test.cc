// The built binary started as a fetch worker the way a run starts it, and the
// ways a run can fail it: dying before the request is written, or writing no
// well-formed request. A worker never takes itself for a run of its own, and
// says nothing where nobody asked it anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "git/fetch_worker.h"
#include "world/binary.h"
#include "world/temp_dir.h"

namespace quorvane::testing {
namespace {

TEST(FetchWorker, AWorkerWhoseRunDiedBeforeItsRequestSaysNothing) {
  // The shell names itself as the worker's parent and dies at once; the
  // worker starts once the shell is gone (a zombie, until it is reaped
  // after the worker's end), an orphan with nothing on its input. What it
  // writes goes to the pipes that a run would have shared as its log.
  const std::string script =
      "QUORVANE_FETCH_WORKER=$$; export QUORVANE_FETCH_WORKER;"
      " (while [ -e /proc/$$ ] && ! grep -q '^State:[[:space:]]*Z' /proc/$$/status; do sleep 0.02; done;"
      " exec \"$1\" </dev/null) & exit 0";
  Invocation invocation;
  invocation.arguments = {"-c", script, "sh", QUORVANE_BINARY};
  Outcome outcome = runProgram("/bin/sh", invocation);  // ends when the worker's pipes close
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.errors, "");
}

TEST(FetchWorker, AWorkerWithoutAWellFormedRequestEndsQuietly) {
  std::string request = encodeRequest(FetchRequest{Remote("http://127.0.0.1:1/r.git"),
                                                   CacheEntry{"/nowhere/r.git", "/nowhere/r.lock"},
                                                   "/nowhere/job", false, {}});
  std::string frame = encodeFrame(FrameType::request, request);
  struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"nothing", ""},
      {"no frame", "hello"},
      {"a cut frame", frame.substr(0, frame.size() - 3)},
      {"another frame", encodeFrame(FrameType::activity, "")},
      {"a malformed request", encodeFrame(FrameType::request, request.substr(4))},
  };
  for (const Case& c : cases) {
    Invocation invocation;
    invocation.environment[kFetchWorkerVariable] = std::to_string(::getpid());
    invocation.input = c.input;
    Outcome outcome = runQuorvane(invocation);
    EXPECT_EQ(outcome.exitStatus, 1) << c.what;
    EXPECT_EQ(outcome.output, "") << c.what;
    EXPECT_EQ(outcome.errors, "") << c.what;
  }
}

// The same start with a request: the worker does its work and reports, also
// when the fetch fails.
TEST(FetchWorker, AWorkerWithARequestReports) {
  TempDir cache;
  TempDir job;
  std::string url = "http://127.0.0.1:1/r.git";  // nobody listens there
  Invocation invocation;
  invocation.environment[kFetchWorkerVariable] = std::to_string(::getpid());
  invocation.input = encodeFrame(
      FrameType::request,
      encodeRequest(FetchRequest{Remote(url), cache.path().string(), job.path().string(),
                                 false, std::chrono::seconds(5)}));
  Outcome outcome = runQuorvane(invocation);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.errors, "");
  FrameReader frames;
  frames.append(outcome.output);
  auto frame = frames.next();
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->first, FrameType::report);
  Result<FetchReport> report = decodeReport(frame->second);
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->ok);
  EXPECT_NE(report->error, "");
  EXPECT_FALSE(frames.next().has_value());
}

}  // namespace
}  // namespace quorvane::testing
