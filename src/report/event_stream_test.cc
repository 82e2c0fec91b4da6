#include "report/event_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

#include "support/readfile.h"
#include "world/temp_dir.h"

namespace quorvane {
namespace {

using ::testing::_;
using ::testing::Contains;
using ::testing::ElementsAre;

using std::chrono::milliseconds;
using std::chrono::system_clock;

const std::string kApi = "https://ci:s3cret@git.example.com/shop/api.git";
const std::string kApiShown = "https://ci:xxxxx@git.example.com/shop/api.git";
const std::string kOld = "d7608412bed31636ff9960c8d03db45ee557cc95";
const std::string kNew = "237e3cc5fae57a6c50b92d6be4eb07f4e3695410";

// 2027-01-02T10:00:00.123Z
const system_clock::time_point kStart{milliseconds(1798884000123)};

// A clock the test moves: each reading returns the next of `moments`, then
// the last one again.
EventStream::Clock scriptedClock(std::vector<system_clock::time_point> moments) {
  auto state =
      std::make_shared<std::pair<std::vector<system_clock::time_point>, std::size_t>>(std::move(moments), 0);
  return [state] {
    auto& [list, next] = *state;
    return list[std::min(next++, list.size() - 1)];
  };
}

// The object's members in their order as "KEY=VALUE": strings as they read
// back, true, false, null, numbers, and a list as "[A|B]".
std::vector<std::string> describe(simdjson::dom::object object) {
  auto value = [](simdjson::dom::element element) -> std::string {
    switch (element.type()) {
      case simdjson::dom::element_type::STRING:
        return std::string(element.get_string().value());
      case simdjson::dom::element_type::BOOL:
        return element.get_bool().value() ? "true" : "false";
      case simdjson::dom::element_type::NULL_VALUE:
        return "null";
      case simdjson::dom::element_type::INT64:
        return std::to_string(element.get_int64().value());
      default:
        ADD_FAILURE() << "unexpected JSON type in " << simdjson::to_string(element);
        return "?";
    }
  };
  std::vector<std::string> members;
  for (auto field : object) {
    std::string text = std::string(field.key) + "=";
    if (field.value.is_array()) {
      simdjson::dom::array items = field.value.get_array().value();
      text += "[";
      for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : "|") + value(items.at(i).value());
      text += "]";
    } else {
      text += value(field.value);
    }
    members.push_back(std::move(text));
  }
  return members;
}

// Every line of the stream, each of which must be one JSON object, described.
std::vector<std::vector<std::string>> describeStream(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  simdjson::dom::parser parser;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    simdjson::dom::object object;
    EXPECT_EQ(parser.parse(line).get_object().get(object), simdjson::SUCCESS) << line;
    lines.push_back(object.size() > 0 ? describe(object) : std::vector<std::string>{});
    start = end + 1;
  }
  return lines;
}

class EventStreamTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventStream> open(EventStream::Clock clock = scriptedClock({kStart})) {
    auto stream = EventStream::open(path, std::move(clock));
    EXPECT_TRUE(stream) << stream.error().message;
    return stream ? std::move(*stream) : nullptr;
  }
  std::string contents() { return readFile(path).value(); }

  testing::TempDir dir;
  std::string path = (dir.path() / "events.jsonl").string();
};

TEST_F(EventStreamTest, ADeploymentWithEveryTypeParsesBackFieldByField) {
  auto stream = open();
  ASSERT_TRUE(
      stream->run({.namespaceName = "shop-staging", .wait = true, .prune = true, .stateStore = "redis"}));
  ASSERT_TRUE(stream->namespaceState("shop-staging", NamespaceState::created));
  ASSERT_TRUE(stream->apply({"local", "", "./k8s/settings.yaml", std::nullopt, "",
                             "configmap/settings created\n", true, std::nullopt}));
  ASSERT_TRUE(stream->apply({kApi, kNew, "deployment.yaml", std::nullopt, "",
                             "deployment.apps/api configured\nservice/api unchanged\n", true, std::nullopt}));
  ASSERT_TRUE(stream->repository({kApi, kOld, kNew, true}));
  ASSERT_TRUE(stream->ready("ConfigMap/settings", "./k8s/settings.yaml"));
  ASSERT_TRUE(stream->notReady("Deployment.v1.apps/api", kApi + " " + kNew + " deployment.yaml",
                               "container api in pod api-7d4b9: CrashLoopBackOff"));
  ASSERT_TRUE(stream->pruned("Service/old", kApi));
  ASSERT_TRUE(stream->end(1, "Rollout failed: Deployment.v1.apps/api"));

  const std::string written = contents();
  EXPECT_EQ(written.find("s3cret"), std::string::npos);
  const std::string time = "time=2027-01-02T10:00:00.123Z";
  EXPECT_THAT(
      describeStream(written),
      ElementsAre(
          ElementsAre(time, "type=run", "namespace=shop-staging", "dryRun=false", "wait=true", "prune=true",
                      "rollback=false", "detailedExitcode=false", "stateStore=redis", "applyOrder=files",
                      "applyBatch=false", "serverSideApply=false", "forceConflicts=false"),
          ElementsAre(time, "type=namespace", "namespace=shop-staging", "state=created"),
          ElementsAre(time, "type=apply", "source=local", "commit=", "file=./k8s/settings.yaml",
                      "output=[configmap/settings created]", "ok=true", "changed=null"),
          ElementsAre(time, "type=apply", "source=" + kApiShown, "commit=" + kNew, "file=deployment.yaml",
                      "output=[deployment.apps/api configured|service/api unchanged]", "ok=true",
                      "changed=null"),
          ElementsAre(time, "type=repository", "uri=" + kApiShown, "from=" + kOld, "to=" + kNew, "moved=true",
                      "recorded=true"),
          ElementsAre(time, "type=ready", "ref=ConfigMap/settings", "source=./k8s/settings.yaml"),
          ElementsAre(time, "type=not-ready", "ref=Deployment.v1.apps/api",
                      "source=" + kApiShown + " " + kNew + " deployment.yaml",
                      "reason=container api in pod api-7d4b9: CrashLoopBackOff"),
          ElementsAre(time, "type=pruned", "ref=Service/old", "source=" + kApiShown),
          ElementsAre(time, "type=end", "status=1", "error=Rollout failed: Deployment.v1.apps/api")));
}

TEST_F(EventStreamTest, ADryRunWithWavesAndAFirstRepository) {
  auto stream = open();
  ASSERT_TRUE(stream->run({.namespaceName = "shop-review",
                           .dryRun = true,
                           .detailedExitcode = true,
                           .stateStore = {},
                           .applyOrder = "kinds",
                           .applyBatch = true,
                           .serverSideApply = true,
                           .forceConflicts = true}));
  ASSERT_TRUE(stream->namespaceState("shop-review", NamespaceState::missing));
  ASSERT_TRUE(stream->apply({kApi, kNew, "crd.yaml", -1, "definitions", "--- a\n+++ b\n", true, true}));
  ASSERT_TRUE(stream->repository({kApi, std::nullopt, kNew, false}));
  ASSERT_TRUE(stream->repository({kApi, kOld, kOld, false}));
  ASSERT_TRUE(stream->end(3, ""));

  const std::string time = "time=2027-01-02T10:00:00.123Z";
  EXPECT_THAT(
      describeStream(contents()),
      ElementsAre(
          ElementsAre(time, "type=run", "namespace=shop-review", "dryRun=true", "wait=false", "prune=false",
                      "rollback=false", "detailedExitcode=true", "stateStore=null", "applyOrder=kinds",
                      "applyBatch=true", "serverSideApply=true", "forceConflicts=true"),
          ElementsAre(time, "type=namespace", "namespace=shop-review", "state=missing"),
          ElementsAre(time, "type=apply", "source=" + kApiShown, "commit=" + kNew, "file=crd.yaml", "wave=-1",
                      "stage=definitions", "output=[--- a|+++ b]", "ok=true", "changed=true"),
          ElementsAre(time, "type=repository", "uri=" + kApiShown, "from=null", "to=" + kNew, "moved=true",
                      "recorded=false"),
          Contains("moved=false"), ElementsAre(time, "type=end", "status=3", "error=null")));
}

TEST_F(EventStreamTest, AFailedApplysOutputWithoutALastLineFeed) {
  auto stream = open();
  ASSERT_TRUE(stream->apply({"local", "", "./k8s/bad.yaml", std::nullopt, "",
                             "error: error validating \"bad.yaml\"\n\nsee above", false, std::nullopt}));
  EXPECT_THAT(describeStream(contents()),
              ElementsAre(ElementsAre(_, "type=apply", "source=local", "commit=", "file=./k8s/bad.yaml",
                                      "output=[error: error validating \"bad.yaml\"||see above]", "ok=false",
                                      "changed=null")));
}

TEST_F(EventStreamTest, TimesAreUtcMillisecondsAndNeverGoBack) {
  auto stream = open(scriptedClock({
      kStart,
      kStart + milliseconds(877),      // 10:00:01.000
      kStart - std::chrono::hours(1),  // the clock goes back an hour
      kStart + milliseconds(1500),     // still before the line above
      kStart + std::chrono::hours(24 * 365) + milliseconds(5),
  }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream->ready("ConfigMap/c" + std::to_string(i), "./k8s/c.yaml"));
  std::vector<std::string> times;
  for (const auto& line : describeStream(contents())) times.push_back(line.at(0));
  EXPECT_THAT(times, ElementsAre("time=2027-01-02T10:00:00.123Z", "time=2027-01-02T10:00:01.000Z",
                                 "time=2027-01-02T10:00:01.000Z", "time=2027-01-02T10:00:01.623Z",
                                 "time=2028-01-02T10:00:00.128Z"));
}

TEST_F(EventStreamTest, TheSystemClockGivesTheTimeByDefault) {
  auto stream = EventStream::open(path);
  ASSERT_TRUE(stream);
  const auto before = std::chrono::floor<milliseconds>(system_clock::now());
  ASSERT_TRUE((*stream)->end(0, ""));
  const auto after = system_clock::now();
  auto lines = describeStream(contents());
  ASSERT_EQ(lines.size(), 1u);
  // Read the written time back and check it lies between the two readings.
  std::tm utc{};
  int millis = 0;
  const std::string time = lines[0].at(0);
  ASSERT_EQ(std::sscanf(time.c_str(), "time=%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &utc.tm_year, &utc.tm_mon,
                        &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis),
            7);
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  const auto written = system_clock::from_time_t(::timegm(&utc)) + milliseconds(millis);
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
}

TEST_F(EventStreamTest, StringsAreEscapedSoEveryLineStaysOneObject) {
  auto stream = open();
  ASSERT_TRUE(stream->notReady("ConfigMap/a", "./k8s/a \"quoted\".yaml", "line one\nline \\two\t\x01 \xFF"));
  const std::string written = contents();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
  EXPECT_THAT(
      describeStream(written),
      ElementsAre(ElementsAre(_, "type=not-ready", "ref=ConfigMap/a", "source=./k8s/a \"quoted\".yaml",
                              "reason=line one\nline \\two\t\x01 \xEF\xBF\xBD")));
}

TEST_F(EventStreamTest, OpeningReplacesTheFileAndEachLineIsThereAsSoonAsItIsWritten) {
  dir.write("events.jsonl", "an earlier run's line\nand another\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto stream = open();
  EXPECT_EQ(contents(), "");
  ASSERT_TRUE(stream->ready("ConfigMap/a", "./k8s/a.yaml"));
  // Read while the stream is still open: nothing waits in a buffer.
  EXPECT_EQ(contents(),
            "{\"time\": \"2027-01-02T10:00:00.123Z\", \"type\": \"ready\", \"ref\": \"ConfigMap/a\", "
            "\"source\": \"./k8s/a.yaml\"}\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const mode_t saved = ::umask(077);
  const std::string created = (dir.path() / "new.jsonl").string();
  auto fresh = EventStream::open(created);
  ::umask(saved);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(::stat(created.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(EventStreamTest, AFailedWriteIsReportedAgainAtEveryLaterEvent) {
  auto intoDirectory = EventStream::open(dir.path().string());
  ASSERT_FALSE(intoDirectory);
  EXPECT_EQ(intoDirectory.error().message, "open " + dir.path().string() + ": is a directory");

  auto full = EventStream::open("/dev/full");
  ASSERT_TRUE(full) << full.error().message;
  const std::string expected = "write /dev/full: no space left on device";
  auto first = (*full)->ready("ConfigMap/a", "./k8s/a.yaml");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, expected);
  auto later = (*full)->pruned("Service/old", "local");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, expected);
  auto end = (*full)->end(1, expected);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, expected);
}

TEST_F(EventStreamTest, NothingIsWrittenAfterTheEnd) {
  auto stream = open();
  ASSERT_TRUE(stream->end(0, ""));
  auto after = stream->ready("ConfigMap/a", "./k8s/a.yaml");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "write " + path + ": the stream has ended");
  EXPECT_EQ(describeStream(contents()).size(), 1u);
}

}  // namespace
}  // namespace quorvane
