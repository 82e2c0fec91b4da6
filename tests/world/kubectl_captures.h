// Reading the fixtures of src/kube/testdata/kubectl: what the real kubectl
// printed for one command (see src/kube/testdata/capture for how they are
// made and their format), with the group's files read back from
// testdata/manifests the way a run reads its rendered files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kube/batch_directory.h"
#include "kube/manifest_objects.h"
#include "support/readfile.h"

namespace quorvane::testing {

// The directory the captures' groups were linked in.
inline constexpr std::string_view kCaptureDir = "/tmp/quorvane-batch/batch-capture";

// The kubectl versions captured.
inline const std::vector<std::string> kCapturedVersions = {"v1.20", "v1.35"};

struct KubectlCapture {
  std::string command;           // "kubectl -n default apply -f DIR"
  std::vector<BatchFile> files;  // the group, in order, objects read from its manifests
  std::string exit;              // "0", "1", "killed"
  std::string output;            // standard output, as written
  std::string errors;            // standard error, as written
};

inline std::string testdataPath(const std::string& relative) {
  return std::string(QUORVANE_SOURCE_DIR) + "/src/kube/testdata/" + relative;
}

// The capture NAME of kubectl VERSION; a test that cannot read it fails.
inline KubectlCapture readCapture(const std::string& version, const std::string& name) {
  KubectlCapture capture;
  auto text = readFile(testdataPath("kubectl/" + version + "/" + name + ".txt"));
  if (!text) {
    ADD_FAILURE() << text.error().message;
    return capture;
  }
  const std::string_view all = *text;
  const std::size_t out = all.find("### stdout\n");
  const std::size_t err = all.find("\n### stderr\n", out);
  if (out == std::string_view::npos || err == std::string_view::npos) {
    ADD_FAILURE() << name << ": no ### stdout or ### stderr";
    return capture;
  }
  capture.output = std::string(all.substr(out + 11, err + 1 - (out + 11)));
  capture.errors = std::string(all.substr(err + 12));
  std::string_view header = all.substr(0, out);
  while (!header.empty()) {
    std::size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
    if (line.starts_with("# command: ")) capture.command = line.substr(11);
    if (line.starts_with("# exit: ")) capture.exit = line.substr(8);
    if (line.starts_with("# file: ")) {
      std::string_view file = line.substr(8);
      std::size_t space = file.find(' ');
      BatchFile batchFile{std::string(file.substr(0, space)), {}};
      const std::string manifest = "manifests/" + std::string(file.substr(space + 1));
      auto objects = readManifestObjects(testdataPath(manifest), manifest);
      // A manifest kubectl cannot parse names no object for the run either.
      if (objects) batchFile.objects = std::move(*objects);
      capture.files.push_back(std::move(batchFile));
    }
  }
  return capture;
}

}  // namespace quorvane::testing
