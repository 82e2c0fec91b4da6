#include "report/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/readfile.h"
#include "world/temp_dir.h"

namespace quorvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kApi = "https://ci:s3cret@git.example.com/shop/api.git";
const std::string kApiShown = "https://ci:xxxxx@git.example.com/shop/api.git";
const std::string kDb = "ssh://git@git.example.com/shop/db.git";
// Commits as the run gives them (the summary shows them as given).
const std::string kOld = "d7608412";
const std::string kNew = "237e3cc5";

RunSummary::Source localFolder(std::size_t files) {
  RunSummary::Source source;
  source.name = "./k8s";
  source.local = true;
  source.files = files;
  return source;
}

RunSummary::Source repository(const std::string& uri, std::optional<std::string> before,
                              const std::string& after, std::size_t files) {
  RunSummary::Source source;
  source.name = uri;
  source.commitBefore = std::move(before);
  source.commitAfter = after;
  source.files = files;
  return source;
}

RunSummary firstDeployment() {
  RunSummary summary;
  summary.namespaceName = "shop-staging";
  summary.namespaceCreated = true;
  summary.sources = {localFolder(1), repository(kApi, std::nullopt, kNew, 2)};
  return summary;
}

TEST(Summary, FirstDeployment) {
  EXPECT_EQ(renderSummary(firstDeployment()), R"(
### quorvane: deployed shop-staging

| Source | Commit before | Commit after | Files applied |
| --- | --- | --- | ---: |
| `./k8s` |  |  | 1 |
| `https://ci:xxxxx@git.example.com/shop/api.git` | (none) | `237e3cc5` | 2 |

Namespace `shop-staging` created.
)");
}

TEST(Summary, ARepeatAppliesNothingFromThePinnedRepository) {
  RunSummary summary;
  summary.namespaceName = "shop-staging";
  summary.sources = {localFolder(1), repository(kApi, kOld, kOld, 0)};
  summary.wait = RunSummary::Wait{1, 1, {}};
  summary.pruned.emplace();
  const std::string text = renderSummary(summary);
  EXPECT_THAT(text, HasSubstr("| `" + kApiShown + "` | `" + kOld + "` | `" + kOld + "` | 0 |\n"));
  EXPECT_THAT(text, HasSubstr("\n\nReady: 1 of 1 object.\n\nNothing to prune.\n"));
  EXPECT_THAT(text, Not(HasSubstr("created")));
}

TEST(Summary, DryRunWithChangesListsTheFilesThatWouldChange) {
  RunSummary summary;
  summary.namespaceName = "shop-staging";
  summary.dryRun = true;
  RunSummary::Source api = repository(kApi, kOld, kNew, 3);
  api.changedFiles = {"deployment.yaml", "service.yaml"};
  summary.sources = {localFolder(1), api};
  summary.pruned = {{"CronJob.v1.batch/nightly", kApi}};
  EXPECT_EQ(renderSummary(summary), R"(
### quorvane: plan for shop-staging

| Source | Commit before | Commit after | Files | Would change |
| --- | --- | --- | ---: | --- |
| `./k8s` |  |  | 1 |  |
| `https://ci:xxxxx@git.example.com/shop/api.git` | `d7608412` | `237e3cc5` | 3 | `deployment.yaml`<br>`service.yaml` |

Would prune 1 object:

- `CronJob.v1.batch/nightly` (applied from `https://ci:xxxxx@git.example.com/shop/api.git`)
)");
}

TEST(Summary, DryRunWithoutChangesAndAMissingNamespace) {
  RunSummary summary;
  summary.namespaceName = "shop-review";
  summary.dryRun = true;
  summary.sources = {localFolder(2), repository(kApi, kOld, kOld, 0)};
  const std::string text = renderSummary(summary);
  EXPECT_THAT(text, StartsWith("\n### quorvane: plan for shop-review\n"));
  EXPECT_THAT(text, HasSubstr("| `./k8s` |  |  | 2 |  |\n"));
  EXPECT_THAT(text, Not(HasSubstr("would be created")));

  summary.namespaceCreated = true;
  EXPECT_THAT(renderSummary(summary), EndsWith("\n\nNamespace `shop-review` would be created.\n"));
}

TEST(Summary, FailedApplyShowsTheFatalLineVerbatimFirst) {
  RunSummary summary;
  summary.namespaceName = "shop-staging";
  summary.sources = {localFolder(0)};
  summary.fatal = "Failed to apply kubernetes config: exit status 1";
  EXPECT_EQ(renderSummary(summary), R"(
### quorvane: failed in shop-staging

```text
Failed to apply kubernetes config: exit status 1
```

| Source | Commit before | Commit after | Files applied |
| --- | --- | --- | ---: |
| `./k8s` |  |  | 0 |
)");

  // Before the namespace is known (a configuration error) there is nothing
  // but the heading and the fatal line; a fatal text holding a fence gets a
  // longer one.
  RunSummary early;
  early.fatal = "yaml: ``` here\nsecond line";
  EXPECT_EQ(renderSummary(early), "\n### quorvane: failed\n\n````text\nyaml: ``` here\nsecond line\n````\n");
}

TEST(Summary, FailedRolloutWithObjectsNotReadyFromTwoRepositories) {
  RunSummary summary;
  summary.namespaceName = "shop-staging";
  summary.sources = {repository(kApi, kOld, kNew, 2), repository(kDb, kOld, kNew, 1)};
  summary.wait = RunSummary::Wait{
      5,
      3,
      {{"Deployment.v1.apps/api", kApi + " " + kNew + " deployment.yaml",
        "container api in pod api-7d4b9-x2x: CrashLoopBackOff, exit code 1, restarted 4 times"},
       {"StatefulSet.v1.apps/db", kDb + " " + kNew + " db.yaml", "timed out: 0 of 1 ready"}}};
  summary.fatal = "Rollout failed: Deployment.v1.apps/api, StatefulSet.v1.apps/db";
  EXPECT_EQ(renderSummary(summary), R"(
### quorvane: failed in shop-staging

```text
Rollout failed: Deployment.v1.apps/api, StatefulSet.v1.apps/db
```

| Source | Commit before | Commit after | Files applied |
| --- | --- | --- | ---: |
| `https://ci:xxxxx@git.example.com/shop/api.git` | `d7608412` | `237e3cc5` | 2 |
| `ssh://git@git.example.com/shop/db.git` | `d7608412` | `237e3cc5` | 1 |

Ready: 3 of 5 objects; not ready:

- `Deployment.v1.apps/api` (from `https://ci:xxxxx@git.example.com/shop/api.git 237e3cc5 deployment.yaml`): container api in pod api-7d4b9-x2x: CrashLoopBackOff, exit code 1, restarted 4 times
- `StatefulSet.v1.apps/db` (from `ssh://git@git.example.com/shop/db.git 237e3cc5 db.yaml`): timed out: 0 of 1 ready
)");
}

TEST(Summary, TwentyObjectsNotReadyAreListedThenCounted) {
  RunSummary summary;
  summary.namespaceName = "shop";
  summary.wait = RunSummary::Wait{25, 0, {}};
  for (int i = 1; i <= 25; ++i) {
    summary.wait->notReady.push_back(
        {"Deployment.v1.apps/web-" + std::to_string(i), "./k8s/web.yaml", "not found"});
  }
  RunSummary::Source local = localFolder(1);
  summary.dryRun = true;
  for (int i = 1; i <= 23; ++i) local.changedFiles.push_back("./k8s/f" + std::to_string(i) + ".yaml");
  summary.sources = {local};
  const std::string text = renderSummary(summary);
  EXPECT_THAT(text, HasSubstr("- `Deployment.v1.apps/web-20` (from `./k8s/web.yaml`): not found\n"
                              "- and 5 more\n"));
  EXPECT_THAT(text, Not(HasSubstr("web-21")));
  EXPECT_THAT(text, HasSubstr("`./k8s/f20.yaml`<br>and 3 more |\n"));
  EXPECT_THAT(text, Not(HasSubstr("f21")));
}

TEST(Summary, TextsOfTheRunCannotBreakTheTableOrFormat) {
  RunSummary summary;
  summary.namespaceName = "shop";
  RunSummary::Source odd = repository("https://u:p|w@git.example.com/a|b.git", "`tick`", "x\ny", 1);
  summary.sources = {odd};
  summary.wait = RunSummary::Wait{1, 0, {{"ConfigMap/a", "./k8s/a.yaml", "bad *value* | <script>\nnext"}}};
  const std::string text = renderSummary(summary);
  EXPECT_THAT(text,
              HasSubstr("| `https://u:xxxxx@git.example.com/a\\|b.git` | `` `tick` `` | `x y` | 1 |\n"));
  EXPECT_THAT(text, HasSubstr("): bad \\*value\\* \\| \\<script\\><br>next\n"));
}

// The size of the cut note's count, so a test can tell how much was kept.
std::size_t lineCount(const std::string& text, const std::string& prefix) {
  std::size_t count = 0;
  for (std::size_t at = text.find("\n" + prefix); at != std::string::npos;
       at = text.find("\n" + prefix, at + 1))
    ++count;
  return count;
}

TEST(Summary, ALongRunIsCutAtOneMebibyteKeepingEveryPart) {
  RunSummary summary;
  summary.namespaceName = "shop";
  for (int i = 0; i < 20000; ++i) {
    summary.sources.push_back(repository(kApi + "?r=" + std::to_string(i), kOld, kNew, 1));
  }
  summary.pruned.emplace();
  for (int i = 0; i < 30000; ++i)
    summary.pruned->push_back({"ConfigMap/settings-" + std::to_string(i), "local"});
  summary.wait = RunSummary::Wait{3, 2, {{"Deployment.v1.apps/web", "./k8s/web.yaml", "not found"}}};
  summary.fatal = std::string(3 * kSummaryLimit, 'x') + "\nthe end";

  const std::string text = renderSummary(summary);
  EXPECT_LE(text.size(), kSummaryLimit);
  EXPECT_GT(text.size(), kSummaryLimit - 4096);
  // The short part is whole; each long one keeps its head and a share, and
  // says how much it left out.
  EXPECT_THAT(text, HasSubstr("- `Deployment.v1.apps/web` (from `./k8s/web.yaml`): not found\n"));
  const std::size_t rows = lineCount(text, "| `https");
  const std::size_t pruned = lineCount(text, "- `ConfigMap/settings-");
  EXPECT_GT(rows, 500u);
  EXPECT_GT(pruned, 500u);
  EXPECT_THAT(text, HasSubstr("\n\n_Cut here: " + std::to_string(20000 - rows) +
                              " more lines not shown (the summary of a run is limited to 1 MiB)._\n"));
  EXPECT_THAT(text, HasSubstr("\n\n_Cut here: " + std::to_string(30000 - pruned) + " more lines not shown"));
  // The fatal line is cut short inside its block, which is still closed.
  EXPECT_THAT(text, HasSubstr("xxx\n```\n\n_Cut here: 2 more lines not shown"));
  EXPECT_THAT(text, Not(HasSubstr("the end")));
  EXPECT_THAT(text, HasSubstr("| Source | Commit before | Commit after | Files applied |\n"));
  EXPECT_THAT(text, HasSubstr("\nPruned 30000 objects:\n"));
}

TEST(Summary, AMultiByteCharacterIsNeverCutInHalf) {
  RunSummary summary;
  summary.namespaceName = "shop";
  std::string fatal;
  while (fatal.size() < 2 * kSummaryLimit) fatal += "\xE2\x82\xAC";
  summary.fatal = fatal;
  const std::string text = renderSummary(summary);
  EXPECT_LE(text.size(), kSummaryLimit);
  const std::size_t close = text.rfind("\xE2\x82\xAC\n```\n");
  EXPECT_NE(close, std::string::npos);
}

class SummaryFile : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(SummaryFile, AppendsToWhatTheFileHoldsAndCreatesItWith0644) {
  const std::string existing = dir.write("summary.md", "# Earlier step\n").string();
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
  ASSERT_TRUE(appendSummary(existing, firstDeployment()));
  ASSERT_TRUE(appendSummary(existing, firstDeployment()));
  EXPECT_EQ(readFile(existing).value(),
            "# Earlier step\n" + renderSummary(firstDeployment()) + renderSummary(firstDeployment()));
  struct stat info {};
  ASSERT_EQ(::stat(existing.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const mode_t saved = ::umask(077);
  const std::string created = (dir.path() / "new.md").string();
  auto written = appendSummary(created, firstDeployment());
  ::umask(saved);
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_EQ(::stat(created.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(created).value(), renderSummary(firstDeployment()));
}

TEST_F(SummaryFile, AFailedWriteIsAnError) {
  const std::string directory = dir.path().string();
  auto intoDirectory = appendSummary(directory, firstDeployment());
  ASSERT_FALSE(intoDirectory);
  EXPECT_EQ(intoDirectory.error().message, "open " + directory + ": is a directory");

  auto missing = appendSummary(directory + "/missing/summary.md", firstDeployment());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + directory + "/missing/summary.md: no such file or directory");

  auto full = appendSummary("/dev/full", firstDeployment());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace quorvane
