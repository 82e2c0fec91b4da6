#include "kube/kind_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/kubectl.h"

namespace quorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kUnserved = "error: the server doesn't have a resource type ";

TEST(UnservedKind, OnlyTheRefusalOfOneKindBesideNotes) {
  const struct {
    std::string errors;
    std::optional<std::string> kind;
  } cases[] = {
      {kUnserved + "\"Widget\"\n", "Widget"},
      {"Warning: batch/v1beta1 CronJob is deprecated\n" + kUnserved + "\"CronJob\"\n", "CronJob"},
      {"I0102 10:00:00.000000 1 request.go:665] Waited for 1.1s due to client-side throttling\n" + kUnserved +
           "\"Widget\"\n",
       "Widget"},
      {"", std::nullopt},
      {"Warning: deprecated\n", std::nullopt},
      {kUnserved + "\"\"\n", std::nullopt},
      {kUnserved + "\"Widget\"\n" + kUnserved + "\"Gadget\"\n", std::nullopt},
      {kUnserved + "\"Widget\"\nError from server (Forbidden): widgets is forbidden\n", std::nullopt},
      {"Error from server (NotFound): configmaps \"a\" not found\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unservedKind(c.errors), c.kind) << c.errors;
}

ProcessResult answered(int exitCode, const std::string& errors = "", const std::string& output = "") {
  ProcessResult result;
  result.exitCode = exitCode;
  result.errors = errors;
  result.output = output;
  return result;
}

// The calls of a listing whose calls kubectl answers in turn with
// `answers` (the last one from then on), as "TYPES:refused" or "TYPES".
std::vector<std::string> callsOf(std::vector<std::string> types, const std::vector<ProcessResult>& answers,
                                 std::vector<std::string>* unserved = nullptr) {
  KindListing listing(std::move(types));
  std::vector<std::string> calls;
  std::size_t turn = 0;
  while (auto arguments = listing.next()) {
    EXPECT_EQ(arguments->size(), 4u);
    EXPECT_EQ((*arguments)[0], "get");
    EXPECT_EQ((*arguments)[2], "-o");
    const ProcessResult& answer = answers[std::min(turn++, answers.size() - 1)];
    calls.push_back((*arguments)[1] + (listing.refused(answer) ? ":refused" : ""));
    if (calls.size() > 20) break;
  }
  if (unserved != nullptr) *unserved = listing.unserved();
  return calls;
}

TEST(KindListing, OneCallListsEveryType) {
  EXPECT_THAT(callsOf({"Deployment.v1.apps", "ConfigMap", "Widget.v1.example.com"}, {answered(0)}),
              ElementsAre("Deployment.v1.apps,ConfigMap,Widget.v1.example.com"));
  // A failure that is no refusal is the caller's to read.
  EXPECT_THAT(callsOf({"ConfigMap"}, {answered(1, "Error from server (Forbidden): configmaps is forbidden\n")}),
              ElementsAre("ConfigMap"));
  EXPECT_THAT(callsOf({}, {answered(0)}), IsEmpty());
}

TEST(KindListing, ATypeNotServedIsSetAsideAndTheOthersAskedAgain) {
  std::vector<std::string> unserved;
  EXPECT_THAT(callsOf({"ConfigMap", "Widget.v1.example.com", "Gadget.v1.example.com"},
                      {answered(1, kUnserved + "\"Widget\"\n"), answered(1, kUnserved + "\"Gadget\"\n"),
                       answered(0)},
                      &unserved),
              ElementsAre("ConfigMap,Widget.v1.example.com,Gadget.v1.example.com:refused",
                          "ConfigMap,Gadget.v1.example.com:refused", "ConfigMap"));
  EXPECT_THAT(unserved, ElementsAre("Widget.v1.example.com", "Gadget.v1.example.com"));

  // The last type not served leaves nothing to ask for.
  EXPECT_THAT(callsOf({"Widget.v1.example.com"}, {answered(1, kUnserved + "\"Widget\"\n")}, &unserved),
              ElementsAre("Widget.v1.example.com:refused"));
  EXPECT_THAT(unserved, ElementsAre("Widget.v1.example.com"));

  // A refusal that is cut short, ended by a signal or of a kind not asked
  // for is not one.
  ProcessResult cut = answered(1, kUnserved + "\"Widget\"\n");
  cut.cut = ProcessResult::Cut::atDeadline;
  EXPECT_THAT(callsOf({"Widget.v1.example.com"}, {cut}), ElementsAre("Widget.v1.example.com"));
  EXPECT_THAT(callsOf({"ConfigMap"}, {answered(1, kUnserved + "\"Widget\"\n")}), ElementsAre("ConfigMap"));
}

TEST(KindListing, AKindOfSeveralTypesIsAskedForOneTypeACall) {
  // kubectl names the kind alone: which version of the group is not
  // served is found by asking for each alone.
  std::vector<std::string> unserved;
  EXPECT_THAT(callsOf({"CronJob.v1.batch", "ConfigMap", "CronJob.v1beta1.batch"},
                      {answered(1, kUnserved + "\"CronJob\"\n"), answered(0),
                       answered(1, kUnserved + "\"CronJob\"\n"), answered(0)},
                      &unserved),
              ElementsAre("CronJob.v1.batch,ConfigMap,CronJob.v1beta1.batch:refused", "CronJob.v1.batch",
                          "CronJob.v1beta1.batch:refused", "ConfigMap"));
  EXPECT_THAT(unserved, ElementsAre("CronJob.v1beta1.batch"));
}

TEST(KindListing, ACommandLineStaysWithinItsLimit) {
  // 2,000 kinds of 100 characters: two calls, the first as full as the
  // limit lets it be.
  std::vector<std::string> types;
  for (int i = 0; i < 2000; ++i) {
    std::string kind = "Kind" + std::to_string(i);
    types.push_back(kind + ".v1." + std::string(100 - kind.size() - 4, 'g'));
  }
  std::vector<std::string> calls = callsOf(types, {answered(0)});
  ASSERT_EQ(calls.size(), 2u);
  std::size_t listed = 0;
  for (const std::string& call : calls) {
    std::size_t line = std::string("kubectl -n ").size() + 63 + std::string(" get  -o json").size() + call.size();
    EXPECT_LE(line, kMaxCommandLine);
    listed += std::count(call.begin(), call.end(), ',') + 1;
  }
  EXPECT_GT(calls[0].size(), kMaxCommandLine - 200);
  EXPECT_EQ(listed, types.size());
}

TEST(CommandLineGroups, ByCountAndByBytes) {
  std::vector<std::string> fixed = {"kubectl", "-n", "dev", "delete", "--wait=false"};
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) names.push_back("ConfigMap/n" + std::to_string(i));
  std::vector<std::vector<std::string>> groups = commandLineGroups(fixed, names, 10);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 10u);
  EXPECT_EQ(groups[2].size(), 5u);
  EXPECT_EQ(groups[2].back(), "ConfigMap/n24");

  // By bytes: each group's command line, NULs counted, within the limit; an
  // item too long for any goes alone.
  std::vector<std::string> long_ = {std::string(60 * 1024, 'a'), std::string(60 * 1024, 'b'),
                                    std::string(200 * 1024, 'c'), "d"};
  groups = commandLineGroups(fixed, long_);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[2].front().size(), 200u * 1024);
  EXPECT_THAT(groups[3], ElementsAre("d"));
  EXPECT_THAT(commandLineGroups(fixed, {}), IsEmpty());
}

}  // namespace
}  // namespace quorvane
