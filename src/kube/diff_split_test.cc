/*
 * Checks the naming of objects and the splitting of a batch diff, first on captured kubectl output
 * and then on a small made-up one. The captures prove that the names built here match those
 * kubectl prints. The made-up output covers text before a header, unknown objects, an object held
 * twice and a missing final newline.
 */
#include "kube/diff_split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "world/kubectl_captures.h"

namespace quorvane {
namespace {

using ::testing::HasSubstr;
using testing::readCapture;
using ::testing::StartsWith;

// Counts the lines that begin with "diff ". The first line has no newline before it, so it is
// checked apart from the search.
std::size_t headers(const std::string& text) {
  std::size_t count = text.starts_with("diff ") ? 1 : 0;
  for (std::size_t at = text.find("\ndiff "); at != std::string::npos; at = text.find("\ndiff ", at + 1)) {
    ++count;
  }
  return count;
}

// An object's own namespace goes before the given one, which fills in only when the object has
// none.
TEST(DiffObjectName, AsKubectlNamesItsFiles) {
  EXPECT_EQ(diffObjectName({"apps/v1", "Deployment", "", "web"}, "dev", false), "apps.v1.Deployment.dev.web");
  EXPECT_EQ(diffObjectName({"v1", "ConfigMap", "other", "x"}, "dev", false), "v1.ConfigMap.other.x");
  EXPECT_EQ(diffObjectName({"rbac.authorization.k8s.io/v1", "ClusterRole", "", "reader"}, "dev", true),
            "rbac.authorization.k8s.io.v1.ClusterRole..reader");
  // The cluster-scoped form leaves the namespace out even when the object carries one, and a dot
  // in the name stays as it is.
  EXPECT_EQ(diffObjectName({"v1", "Namespace", "ignored", "team.a"}, "dev", true), "v1.Namespace..team.a");
}

// The captured diff of three files: each file gets the parts of its own
// objects (the Deployment and the Service both go to web.yaml), nothing is
// lost and nothing is untied.
TEST(SplitBatchDiff, CapturedDiffOfThreeFiles) {
  // The same checks run on the capture of each version, and the trace names the version that
  // failed.
  for (const std::string& version : testing::kCapturedVersions) {
    SCOPED_TRACE(version);
    testing::KubectlCapture capture = readCapture(version, "diff-three-files");
    // The test must stop here on a wrong count, as the parts are indexed below.
    ASSERT_EQ(capture.files.size(), 3u);
    SplitDiff split = splitBatchDiff(capture.output, capture.files, "default");
    ASSERT_EQ(split.files.size(), 3u);
    EXPECT_EQ(split.untied, "");
    EXPECT_EQ(headers(split.files[0]), 1u);
    EXPECT_THAT(split.files[0], StartsWith("diff -u -N /tmp/LIVE-"));
    EXPECT_THAT(split.files[0], HasSubstr("/v1.ConfigMap.default.settings\n--- "));
    EXPECT_THAT(split.files[0], HasSubstr("\n-  a: \"1\"\n-  b: \"1\"\n+  a: \"2\"\n"));
    // Two objects of one file changed, so its part holds two headers.
    EXPECT_EQ(headers(split.files[1]), 2u);
    EXPECT_THAT(split.files[1], StartsWith("diff -u -N"));
    EXPECT_THAT(split.files[1], HasSubstr("/apps.v1.Deployment.default.web\n"));
    EXPECT_THAT(split.files[1], HasSubstr("/v1.Service.default.web\n"));
    EXPECT_EQ(headers(split.files[2]), 1u);
    EXPECT_THAT(split.files[2], HasSubstr("/rbac.authorization.k8s.io.v1.ClusterRole..reader\n"));
    // With nothing untied, equal sizes mean that no byte was dropped or given out twice.
    EXPECT_EQ(split.files[0].size() + split.files[1].size() + split.files[2].size(), capture.output.size());
    // The headers of the whole output match the 1, 2 and 1 found in the parts.
    EXPECT_EQ(headers(capture.output), 4u);

    capture = readCapture(version, "diff-unchanged");
    split = splitBatchDiff(capture.output, capture.files, "default");
    // Even with an empty diff the file keeps its entry, as an empty string.
    EXPECT_EQ(split.files, std::vector<std::string>{""});
    EXPECT_EQ(split.untied, "");
  }
}

TEST(SplitBatchDiff, WhatNoFileHoldsIsUntiedAndALaterFileWins) {
  const KubeObject settings{"v1", "ConfigMap", "", "settings"};
  const KubeObject elsewhere{"v1", "ConfigMap", "kube-system", "elsewhere"};
  // Both files hold `settings`; only the second holds `elsewhere`, which brings its own namespace.
  std::vector<BatchFile> files = {{"0001-a.yaml", {settings}}, {"0002-b.yaml", {elsewhere, settings}}};
  const std::string settingsPart =
      "diff -u -N /tmp/LIVE-1/v1.ConfigMap.dev.settings /tmp/MERGED-2/v1.ConfigMap.dev.settings\n"
      "--- /tmp/LIVE-1/v1.ConfigMap.dev.settings\t2027-01-02 10:00:00.000000000 +0000\n"
      "+++ /tmp/MERGED-2/v1.ConfigMap.dev.settings\t2027-01-02 10:00:00.000000000 +0000\n"
      "@@ -1 +1 @@\n-a\n+b\n";
  const std::string elsewherePart =
      "diff -u -N /tmp/LIVE-1/v1.ConfigMap.kube-system.elsewhere "
      "/tmp/MERGED-2/v1.ConfigMap.kube-system.elsewhere\n"
      "@@ -0,0 +1 @@\n+c\n";
  // Same name and namespace as `settings` but another kind, so it must not be taken for it.
  const std::string strangerPart =
      "diff -u -N /tmp/LIVE-1/v1.Secret.dev.settings /tmp/MERGED-2/v1.Secret.dev.settings\n+d\n";
  // The last header names `settings` in a namespace where no file holds it, and ends without a
  // newline.
  SplitDiff split = splitBatchDiff("before any header\n" + elsewherePart + strangerPart + settingsPart +
                                       "diff -u -N /tmp/LIVE-1/v1.ConfigMap.other.settings /tmp/MERGED-2/"
                                       "v1.ConfigMap.other.settings",
                                   files, "dev");
  // The first file gets nothing, because the second took over its only object.
  EXPECT_EQ(split.files[0], "");
  // The parts follow the order of the output, not that of the objects in the file.
  EXPECT_EQ(split.files[1], elsewherePart + settingsPart);
  EXPECT_EQ(split.untied, "before any header\n" + strangerPart +
                              "diff -u -N /tmp/LIVE-1/v1.ConfigMap.other.settings /tmp/MERGED-2/"
                              "v1.ConfigMap.other.settings");
}

}  // namespace
}  // namespace quorvane
