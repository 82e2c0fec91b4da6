/*
 * Checks the link names as pure text, then the directory on a real file system. The name tests
 * cover cleaning, uniqueness, length and order. The directory tests work inside a temporary
 * directory and inspect what is on disk afterwards, both when the call succeeds and when it fails
 * halfway.
 */
#include "kube/batch_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "world/temp_dir.h"

namespace quorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each case is a group of one, so the number is 0001 throughout and only the name part varies.
TEST(BatchLinkNames, MakesEachShownNameSafe) {
  const struct {
    const char* shown;
    const char* link;
  } cases[] = {
      {"./k8s/web.yaml", "0001-k8s-web.yaml"},
      {"deployment.yaml", "0001-deployment.yaml"},
      {"deploy/web.yml", "0001-deploy-web.yml"},
      // kubectl -f DIR skips a file without one of its extensions.
      {"./k8s/web", "0001-k8s-web.yaml"},
      {"web.json", "0001-web.json.yaml"},
      {"web.YAML", "0001-web.YAML.yaml"},
      {"/abs/path/x.yaml", "0001-abs-path-x.yaml"},
      {"././k8s/x.yaml", "0001-k8s-x.yaml"},
      {".hidden.yaml", "0001-hidden.yaml"},
      {"../up.yaml", "0001--up.yaml"},
      {"my app/web 1.yaml", "0001-my_app-web_1.yaml"},
      {"a\"b:c\n.yaml", "0001-a_b_c_.yaml"},
      {"caf\xc3\xa9.yaml", "0001-caf__.yaml"},
      {"", "0001-manifest.yaml"},
      {"./", "0001-manifest.yaml"},
      {"...", "0001-manifest.yaml"},
  };
  // The shown name is printed on failure, as the loop runs on through the remaining cases.
  for (const auto& c : cases) {
    EXPECT_THAT(batchLinkNames({c.shown}), ElementsAre(c.link)) << c.shown;
  }
}

// Equal names, and names out of alphabetical order, differ by their number alone, which must
// follow the input order.
TEST(BatchLinkNames, SameNamesStayUniqueAndInOrder) {
  EXPECT_THAT(
      batchLinkNames({"b/deployment.yaml", "a/deployment.yaml", "deployment.yaml", "deployment.yaml"}),
      ElementsAre("0001-b-deployment.yaml", "0002-a-deployment.yaml", "0003-deployment.yaml",
                  "0004-deployment.yaml"));
}

// The shown name has 309 bytes, so the first 109 are cut.
TEST(BatchLinkNames, ALongNameKeepsItsEnd) {
  std::string shown = std::string(300, 'd') + "/web.yaml";
  std::vector<std::string> links = batchLinkNames({shown});
  ASSERT_EQ(links.size(), 1u);
  // The 5 is "0001-", which does not count towards the limit.
  EXPECT_EQ(links[0].size(), 5 + kBatchNameLimit);
  // "-web.yaml" takes 9 of the 200 bytes, leaving 191 for the d's.
  EXPECT_EQ(links[0], "0001-" + std::string(kBatchNameLimit - 9, 'd') + "-web.yaml");
  // The cut never leaves a leading dot.
  links = batchLinkNames({"ab" + std::string(kBatchNameLimit, '.') + "z.yaml"});
  // Of 208 bytes the cut drops "ab" and 6 dots; the 194 dots then leading the name go as well.
  EXPECT_THAT(links, ElementsAre("0001-z.yaml"));
}

TEST(BatchLinkNames, OneWidthForAllSoThatTheOrderOfNamesIsTheOrderOfFiles) {
  // Both sides of the step from 4 to 5 digits: with 10000 files the first link is "00001-x.yaml".
  for (std::size_t count : {9999u, 10000u, 12345u}) {
    std::vector<std::string> shown(count, "x.yaml");
    std::vector<std::string> links = batchLinkNames(shown);
    ASSERT_EQ(links.size(), count);
    const std::size_t width = count < 10000 ? 4 : std::to_string(count).size();
    EXPECT_EQ(links.front(), std::string(width - 1, '0') + "1-x.yaml") << count;
    EXPECT_EQ(links.back(), std::to_string(count) + "-x.yaml") << count;
    // With numbers of mixed width, "10000-" would sort before "9999-" and this would fail.
    EXPECT_TRUE(std::is_sorted(links.begin(), links.end())) << count;
    // In a sorted list equal names are neighbours, so finding no equal pair proves all are unique.
    EXPECT_EQ(std::adjacent_find(links.begin(), links.end()), links.end()) << count;
  }
  EXPECT_TRUE(batchLinkNames({}).empty());
}

TEST(CreateBatchDirectory, LinksEachRenderedFileByItsAbsolutePath) {
  testing::TempDir work;
  std::filesystem::path first = work.write("rendered/tag1234", "a: 1\n");
  std::filesystem::path second = work.write("rendered/tag5678", "b: 2\n");
  // A relative rendered path is linked by its absolute path.
  std::filesystem::path saved = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early.
  std::filesystem::current_path(work.path());
  // The trailing "/" on the work directory must not show up doubled in the returned path.
  auto dir = createBatchDirectory(work.path().string() + "/", {first.string(), "rendered/tag5678"},
                                  {"0001-a.yaml", "0002-b.yaml"});
  std::filesystem::current_path(saved);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_THAT(*dir, StartsWith(work.path().string() + "/batch-"));
  EXPECT_FALSE(dir->ends_with('/'));
  // The mask keeps the read, write and execute bits; only the owner may have them.
  EXPECT_EQ(std::filesystem::status(*dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
    EXPECT_TRUE(entry.is_symlink()) << entry.path();
    entries.push_back(entry.path().filename().string());
  }
  // A directory iterator gives entries in no set order.
  std::sort(entries.begin(), entries.end());
  EXPECT_THAT(entries, ElementsAre("0001-a.yaml", "0002-b.yaml"));
  // Reads the link itself rather than the file behind it, so the stored target is compared.
  EXPECT_EQ(std::filesystem::read_symlink(*dir + "/0001-a.yaml"), first);
  EXPECT_EQ(std::filesystem::read_symlink(*dir + "/0002-b.yaml"), second);
  // Opening through the link shows that the target resolves, even though its path was given
  // relative to another working directory.
  EXPECT_EQ(testing::readText(*dir + "/0002-b.yaml"), "b: 2\n");

  // Each call makes a fresh directory.
  auto again = createBatchDirectory(work.path().string(), {first.string()}, {"0001-a.yaml"});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(*again, *dir);
}

// One failure comes before a directory exists, the other after a link was already made in it.
TEST(CreateBatchDirectory, ErrorsNameWhatFailedAndLeaveNothingBehind) {
  testing::TempDir work;
  // The parent is not created on demand, and the message shows the pattern with its X's unfilled.
  auto missing = createBatchDirectory((work.path() / "absent").string(), {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to create the batch directory: mkdir " +
                                         (work.path() / "absent").string() +
                                         "/batch-XXXXXX: no such file or directory");

  std::filesystem::path file = work.write("tag1", "x: 1\n");
  // The repeated link name lets the first symlink succeed and the second fail, so the cleanup has
  // a non-empty directory to remove.
  auto twice = createBatchDirectory(work.path().string(), {file.string(), file.string()},
                                    {"0001-x.yaml", "0001-x.yaml"});
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message,
              StartsWith("Failed to link " + file.string() + " into the batch directory: symlink " +
                         file.string() + " " + work.path().string() + "/batch-"));
  EXPECT_THAT(twice.error().message, HasSubstr("/0001-x.yaml: file exists"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
    left.push_back(entry.path().filename().string());
  }
  // The batch directory is gone, while the file its link pointed to is still there.
  EXPECT_THAT(left, ElementsAre("tag1"));
}

}  // namespace
}  // namespace quorvane
