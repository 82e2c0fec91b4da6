/*
 * Checks how kubectl's printed lines and errors are tied back to the files of a batch. Recorded
 * applies go through readBatchApplyOutput for each captured version and are compared in the short
 * form that summary gives, with the exact texts checked for a few of them. Hand-built groups under
 * "/w/batch-1" cover what depends on the confirmed flags, on links outside the group and on errors
 * worded by hand. The same readings are then passed to needsFileByFileDryRun and
 * notConfirmedLines.
 */
#include "kube/apply_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "world/kubectl_captures.h"

namespace quorvane {
namespace {

using ::testing::ElementsAre;
using testing::kCaptureDir;
using testing::readCapture;
using ::testing::StartsWith;

// A file's outcome in short: "LINK CONFIRMED ERRORS", CONFIRMED one digit
// per object (1: confirmed), "-" for a file without objects.
std::vector<std::string> summary(const std::vector<BatchFile>& files, const BatchApplyOutput& read) {
  // `read` is indexed by the positions in `files`, so it must come from the same group. A file
  // with a confirmed Deployment and an unconfirmed Service gives "0002-web.yaml 10 0".
  std::vector<std::string> lines;
  for (std::size_t f = 0; f < files.size(); ++f) {
    std::string confirmed;
    for (bool one : read.files[f].confirmed) confirmed += one ? '1' : '0';
    if (confirmed.empty()) confirmed = "-";
    lines.push_back(files[f].link + " " + confirmed + " " + std::to_string(read.files[f].errors.size()));
  }
  return lines;
}

// Every captured apply of both versions, read back onto its files: each
// output line confirms its object, each error lands under its file or, when
// kubectl names neither file nor object, among the untied lines.
TEST(ReadBatchApplyOutput, CapturedAppliesOfBothVersions) {
  // The columns of a row hang together. "ssa-conflicts" has two errors that name no file, so both
  // are untied, its files show 0 errors and the dry run is needed. "apply-warnings" has 2 untied
  // entries but 0 untied errors, as warnings are not counted. "apply-killed" has no error at all,
  // which by itself calls for the dry run.
  const struct {
    const char* capture;
    // An entry is one output line or one whole message, however many continuation lines it has.
    std::size_t untied;
    std::size_t untiedErrors;
    bool fileByFile;  // only for a failed call
    // In the form and order of summary. "0002-web.yaml 01 1" is a file whose first object failed
    // while its second was still applied.
    std::vector<std::string> files;
  } cases[] = {
      {"apply-created", 0, 0, false,
       {"0001-settings.yaml 1 0", "0002-web.yaml 11 0", "0003-reader.yaml 1 0", "0004-crd.yaml 1 0"}},
      {"apply-created-dry-run", 0, 0, false,
       {"0001-settings.yaml 1 0", "0002-web.yaml 11 0", "0003-reader.yaml 1 0", "0004-crd.yaml 1 0"}},
      {"apply-configured-unchanged", 0, 0, false,
       {"0001-settings-v2.yaml 1 0", "0002-web.yaml 11 0", "0003-list.yaml 11 0"}},
      {"apply-same-object-twice", 0, 0, false, {"0001-settings.yaml 1 0", "0002-settings-copy.yaml 1 0"}},
      {"apply-invalid-alone", 0, 0, false, {"0001-bad.yaml 0 1"}},
      {"apply-invalid-among-dry-run", 0, 0, false,
       {"0001-settings.yaml 1 0", "0002-bad.yaml 0 1", "0003-web.yaml 11 0"}},
      {"apply-invalid-one-cause", 0, 0, false, {"0001-settings.yaml 1 0", "0002-bad-one-cause.yaml 0 1"}},
      {"apply-invalid-two", 0, 0, false,
       {"0001-settings.yaml 1 0", "0002-bad.yaml 0 1", "0003-bad2.yaml 0 1", "0004-web.yaml 11 0"}},
      {"apply-parse-error", 0, 0, false,
       {"0001-settings.yaml 1 0", "0002-parse.yaml - 1", "0003-web.yaml 11 0"}},
      {"apply-client-errors", 0, 0, false,
       {"0001-settings.yaml 1 0", "0002-parse.yaml - 1", "0003-nokind.yaml - 1"}},
      {"apply-mixed-errors", 0, 0, false,
       {"0001-settings.yaml 1 0", "0002-parse.yaml - 1", "0003-bad.yaml 0 1", "0004-web.yaml 11 0",
        "0005-nokind.yaml - 1", "0006-widget.yaml 0 1", "0007-bad2.yaml 0 1"}},
      {"apply-forbidden-get", 0, 0, false, {"0001-settings.yaml 1 0", "0002-web.yaml 01 1"}},
      {"apply-forbidden-patch", 0, 0, false, {"0001-settings.yaml 1 0", "0002-web-v2.yaml 01 1"}},
      {"apply-forbidden-create", 0, 0, false, {"0001-settings.yaml 1 0", "0002-web.yaml 01 1"}},
      {"apply-namespace-mismatch", 1, 1, true,
       {"0001-settings.yaml 1 0", "0002-other-namespace.yaml 0 0", "0003-web.yaml 11 0"}},
      {"apply-warnings", 2, 0, false, {"0001-settings-v2.yaml 1 0", "0002-budget.yaml 1 0"}},
      {"apply-killed", 0, 0, true, {"0001-settings.yaml 1 0", "0002-web.yaml 10 0", "0003-reader.yaml 0 0"}},
      {"ssa-applied", 0, 0, false, {"0001-settings.yaml 1 0", "0002-web.yaml 11 0"}},
      {"ssa-applied-dry-run", 0, 0, false, {"0001-settings.yaml 1 0", "0002-web.yaml 11 0"}},
      {"ssa-conflicts", 2, 2, true, {"0001-settings-v2.yaml 0 0", "0002-web-v2.yaml 01 0"}},
      {"ssa-force-conflicts", 0, 0, false, {"0001-settings-v2.yaml 1 0", "0002-web-v2.yaml 11 0"}},
      {"ssa-conflict-alone", 1, 1, true, {"0001-web-v2.yaml 01 0"}},
      {"ssa-conflicts-alone", 1, 1, true, {"0001-settings-v2.yaml 0 0"}},
      // A diff stops at its first error, in the same words.
      {"diff-invalid", 0, 0, false, {"0001-settings.yaml 0 0", "0002-bad.yaml 0 1", "0003-web.yaml 00 0"}},
  };
  for (const auto& c : cases) {
    for (const std::string& version : testing::kCapturedVersions) {
      SCOPED_TRACE(version + " " + c.capture);
      testing::KubectlCapture capture = readCapture(version, c.capture);
      // kCaptureDir takes the place of createBatchDirectory's path: the links in the recorded
      // errors are looked for under it.
      BatchApplyOutput read =
          readBatchApplyOutput(kCaptureDir, capture.files, capture.output, capture.errors);
      EXPECT_EQ(summary(capture.files, read), c.files);
      EXPECT_EQ(read.untied.size(), c.untied) << ::testing::PrintToString(read.untied);
      EXPECT_EQ(read.untiedErrors, c.untiedErrors);
      // The question makes sense only after a failed call. For "apply-created", which has no
      // error, needsFileByFileDryRun would return true although the row says false.
      if (capture.exit != "0") {
        EXPECT_EQ(needsFileByFileDryRun(read), c.fileByFile);
      }
    }
  }
}

TEST(ReadBatchApplyOutput, LinesAndErrorsAsKubectlPrintedThem) {
  testing::KubectlCapture capture = readCapture("v1.35", "apply-invalid-among-dry-run");
  BatchApplyOutput read = readBatchApplyOutput(kCaptureDir, capture.files, capture.output, capture.errors);
  // An ASSERT, because the indexing below would run out of range if the group had fewer files.
  ASSERT_EQ(read.files.size(), 3u);
  EXPECT_THAT(read.files[0].lines, ElementsAre("configmap/settings created (server dry run)"));
  EXPECT_TRUE(read.files[1].lines.empty());
  // One error with its two cause lines is a single element with newlines inside. The space before
  // the first newline is part of kubectl's text and is compared too.
  EXPECT_THAT(
      read.files[1].errors,
      ElementsAre("The Deployment \"bad\" is invalid: \n"
                  "* spec.template.metadata.labels: Invalid value: map[string]string{\"app\":\"other\"}: "
                  "`selector` does not match template `labels`\n"
                  "* spec.template.spec.containers[0].image: Required value"));
  EXPECT_THAT(read.files[2].lines, ElementsAre("deployment.apps/web created (server dry run)",
                                               "service/web created (server dry run)"));

  // The same object in two files takes kubectl's lines in turn.
  capture = readCapture("v1.20", "apply-same-object-twice");
  read = readBatchApplyOutput(kCaptureDir, capture.files, capture.output, capture.errors);
  EXPECT_THAT(read.files[0].lines, ElementsAre("configmap/settings created"));
  EXPECT_THAT(read.files[1].lines, ElementsAre("configmap/settings configured"));

  // Warnings stay whole, in order, among the untied lines.
  capture = readCapture("v1.35", "apply-warnings");
  read = readBatchApplyOutput(kCaptureDir, capture.files, capture.output, capture.errors);
  EXPECT_THAT(
      read.untied,
      ElementsAre(StartsWith("Warning: resource configmaps/settings is missing"),
                  "Warning: policy/v1beta1 PodDisruptionBudget is deprecated in v1.21+, unavailable in "
                  "v1.25+; use policy/v1 PodDisruptionBudget"));
}

TEST(ReadBatchApplyOutput, AnInvalidObjectWithoutFileGoesWhereItIsUnconfirmed) {
  // Only the error text is taken from the capture; the files and the directory are made up. It
  // names the Deployment "bad" but no file, so fileOfInvalid has to decide.
  const std::string invalid = readCapture("v1.35", "apply-invalid-alone").errors;
  const KubeObject bad{"apps/v1", "Deployment", "", "bad"};
  // Differs from `bad` only in its namespace, which neither the output line nor the error shows,
  // so both objects answer to the same name.
  const KubeObject other{"apps/v1", "Deployment", "other", "bad"};
  std::vector<BatchFile> files = {{"0001-a.yaml", {bad}}, {"0002-b.yaml", {other}}};

  // Both named so, one applied: the other one failed.
  BatchApplyOutput read = readBatchApplyOutput("/w/batch-1", files, "deployment.apps/bad created\n", invalid);
  // The created line takes the first match, in file 0, which leaves file 1 as the only one holding
  // an unconfirmed "bad".
  EXPECT_EQ(summary(files, read), (std::vector<std::string>{"0001-a.yaml 1 0", "0002-b.yaml 0 1"}));
  // Neither applied: which one failed is unknown.
  read = readBatchApplyOutput("/w/batch-1", files, "", invalid);
  // Two files hold the object and both are unconfirmed, so neither set in fileOfInvalid has a
  // single member and the error stays untied.
  EXPECT_EQ(read.untiedErrors, 1u);
  EXPECT_TRUE(needsFileByFileDryRun(read));
  // Another kind of that name does not count.
  files[1].objects[0].kind = "StatefulSet";
  read = readBatchApplyOutput("/w/batch-1", files, "", invalid);
  // File 0 is now the only holder, so the error is tied to it without a look at the flags.
  EXPECT_EQ(summary(files, read), (std::vector<std::string>{"0001-a.yaml 0 1", "0002-b.yaml 0 0"}));
}

TEST(ReadBatchApplyOutput, WhatNoFileOfTheGroupHoldsIsUntied) {
  std::vector<BatchFile> files = {{"0001-a.yaml", {{"v1", "ConfigMap", "", "a"}}}};
  // Three ways to match nothing: configmap/b is not in the group, the second configmap/a line
  // comes when its one object is already confirmed, and 0009-gone.yaml lies in the directory but
  // is no link of the group. The blank line adds no entry.
  BatchApplyOutput read = readBatchApplyOutput(
      "/w/batch-1", files, "configmap/a created\nconfigmap/b created\nconfigmap/a configured\n\n",
      "error: error parsing /w/batch-1/0009-gone.yaml: x\n"
      "Error from server (Invalid): error when creating \"/w/batch-1/0001-a.yaml\": ConfigMap \"a\" is "
      "invalid: x\n");
  EXPECT_THAT(read.files[0].lines, ElementsAre("configmap/a created"));
  // An error that names its file goes there even though the object was confirmed; the flags matter
  // only to an error without a link.
  EXPECT_THAT(read.files[0].errors, ElementsAre(StartsWith("Error from server (Invalid)")));
  // Output lines come before errors because readBatchApplyOutput reads the two streams in that
  // order.
  EXPECT_THAT(read.untied, ElementsAre("configmap/b created", "configmap/a configured",
                                       "error: error parsing /w/batch-1/0009-gone.yaml: x"));
  EXPECT_EQ(read.untiedErrors, 1u);
  // One untied error is enough for a yes, even though 0001-a.yaml has an error of its own.
  EXPECT_TRUE(needsFileByFileDryRun(read));
}

// Errors of a real API server that the test world's server does not give
// (strict field validation, the size of the last applied configuration),
// worded as the Kubernetes sources word them.
TEST(ReadBatchApplyOutput, ErrorsOnlyARealApiServerGives) {
  std::vector<BatchFile> files = {
      {"0001-crd.yaml",
       {{"apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "prometheuses.monitoring.coreos.com"}}},
      {"0002-web.yaml", {{"apps/v1", "Deployment", "", "web"}}}};
  // The message holds no path and nothing is confirmed, so the kind and name alone lead to
  // 0001-crd.yaml, the one file holding that object.
  BatchApplyOutput read =
      readBatchApplyOutput("/w/batch-1", files, "",
                           "The CustomResourceDefinition \"prometheuses.monitoring.coreos.com\" is invalid: "
                           "metadata.annotations: Too "
                           "long: must have at most 262144 bytes\n");
  EXPECT_EQ(summary(files, read), (std::vector<std::string>{"0001-crd.yaml 0 1", "0002-web.yaml 0 0"}));
  // This error is not of the Invalid form, but its quoted path names 0002-web.yaml, and the link
  // is tried first.
  read = readBatchApplyOutput(
      "/w/batch-1", files,
      "customresourcedefinition.apiextensions.k8s.io/prometheuses.monitoring.coreos.com created\n",
      "Error from server (BadRequest): error when creating \"/w/batch-1/0002-web.yaml\": Deployment in "
      "version "
      "\"v1\" cannot be handled as a Deployment: strict decoding error: unknown field \"spec.replica\"\n");
  EXPECT_EQ(summary(files, read), (std::vector<std::string>{"0001-crd.yaml 1 0", "0002-web.yaml 0 1"}));
  // The one error is tied to its file, so the failing file is known without another run.
  EXPECT_FALSE(needsFileByFileDryRun(read));
}

TEST(NotConfirmedLines, EveryObjectKubectlDidNotConfirm) {
  for (const std::string& version : testing::kCapturedVersions) {
    testing::KubectlCapture capture = readCapture(version, "apply-killed");
    BatchApplyOutput read = readBatchApplyOutput(kCaptureDir, capture.files, capture.output, capture.errors);
    // The killed call had printed the lines of the ConfigMap and the Deployment, so what is left
    // starts in the middle of 0002-web.yaml. A core kind is shown bare, as Service/web, while the
    // ClusterRole carries its version and group.
    EXPECT_THAT(notConfirmedLines(capture.files, read, "https://git.example.com/app.git"),
                ElementsAre("Not confirmed: Service/web (from https://git.example.com/app.git)",
                            "Not confirmed: ClusterRole.v1.rbac.authorization.k8s.io/reader (from "
                            "https://git.example.com/app.git)"))
        << version;
    // The opposite case: when each object has its line, the list is empty.
    capture = readCapture(version, "apply-created");
    read = readBatchApplyOutput(kCaptureDir, capture.files, capture.output, capture.errors);
    EXPECT_TRUE(notConfirmedLines(capture.files, read, "local").empty()) << version;
  }
}

}  // namespace
}  // namespace quorvane
