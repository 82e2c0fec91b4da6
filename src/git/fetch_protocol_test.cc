/*
 * Sends a request and reports through the encoders and back without a pipe or a worker, then
 * damages payloads to see that the decoders refuse them.
 */
#include "git/fetch_protocol.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(FetchProtocol, FramesArriveInPiecesAndDecodeWhole) {
  FetchRequest request{Remote("https://u:p@h/r.git"), CacheEntry{"/cache/1a.git", "/cache/1a.lock"},
                       "/cache/staging-1/0", true, std::chrono::milliseconds(300000)};
  FetchReport report{true, "", RemoteSnapshot{{{"refs/heads/main", std::string(40, 'a'), ""},
                                               {"refs/tags/v1", std::string(40, 'b'),
                                                std::string(40, 'c')}},
                                              "refs/heads/main"}};
  std::string stream = encodeFrame(FrameType::request, encodeRequest(request)) +
                       encodeFrame(FrameType::activity, "") +
                       encodeFrame(FrameType::report, encodeReport(report));
  FrameReader reader;
  std::vector<std::pair<FrameType, std::string>> frames;
  for (char byte : stream) {  // one byte at a time, as a pipe may deliver
    reader.append(std::string_view(&byte, 1));
    while (auto frame = reader.next()) frames.push_back(*frame);
  }
  // Three frames show that the activity frame, five bytes with an empty payload, is delivered and
  // does not hold up the report behind it.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].first, FrameType::activity);
  Result<FetchRequest> gotRequest = decodeRequest(frames[0].second);
  ASSERT_TRUE(gotRequest.has_value());
  EXPECT_EQ(gotRequest->remote.uri(), request.remote.uri());
  EXPECT_EQ(gotRequest->entry.mirror, request.entry.mirror);
  EXPECT_EQ(gotRequest->entry.lockFile, request.entry.lockFile);
  EXPECT_EQ(gotRequest->jobDirectory, request.jobDirectory);
  EXPECT_TRUE(gotRequest->afresh);
  EXPECT_EQ(gotRequest->lockPatience, request.lockPatience);
  Result<FetchReport> gotReport = decodeReport(frames[2].second);
  ASSERT_TRUE(gotReport.has_value());
  EXPECT_TRUE(gotReport->ok);
  EXPECT_EQ(gotReport->snapshot.headBranch, "refs/heads/main");
  ASSERT_EQ(gotReport->snapshot.refs.size(), 2u);
  EXPECT_EQ(gotReport->snapshot.refs[1].peeled, std::string(40, 'c'));
}

TEST(FetchProtocol, TruncatedPayloadsAreRefused) {
  // The `{}` is a patience of zero milliseconds, so the last field is the single digit "0".
  std::string request = encodeRequest(FetchRequest{Remote("u"), CacheEntry{"m", "l"}, "j", false, {}});
  std::string report = encodeReport(FetchReport{false, "boom", {{{"refs/heads/x", "a", ""}}, ""}});
  // One byte less takes that digit away while its length still says 1.
  EXPECT_FALSE(decodeRequest(request.substr(0, request.size() - 1)).has_value());
  // All six fields read well here; the byte left over is what makes done() false.
  EXPECT_FALSE(decodeRequest(request + "x").has_value());
  // The report ends in an empty `peeled`, which is four length bytes and nothing else; cutting two
  // leaves a length that cannot be read.
  EXPECT_FALSE(decodeReport(report.substr(0, report.size() - 2)).has_value());
  // A request named by the cache directory carries that directory's entry.
  EXPECT_EQ(FetchRequest(Remote("https://u:p@h/r"), "/c", "j", false, {}).entry.mirror,
            cacheEntry("/c", Remote("https://u@h/r")).mirror);
  // A report of a failed fetch is still well formed: decoding succeeds and the failure is carried
  // in its fields.
  Result<FetchReport> failed = decodeReport(report);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error, "boom");
}

}  // namespace
}  // namespace quorvane
