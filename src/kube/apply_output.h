// Reading what one batched "kubectl -n NS apply -f DIR" printed (client-side
// or server-side, a server dry run or not, v1.20 to v1.35) back onto the
// files of its group, so that the log keeps its shape: each file's line,
// then kubectl's lines for that file's objects and the errors of that file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kube/batch_directory.h"

namespace quorvane {

// The heading of what matches no file, logged after the group.
inline constexpr std::string_view kUntiedHeading = "kubectl output not tied to a file:";

struct FileApplyOutput {
  std::vector<std::string> lines;   // its objects' output lines, as printed, in order
  std::vector<std::string> errors;  // its error messages, each with its continuation lines
  std::vector<bool> confirmed;      // one per object of the file: kubectl printed its line
  bool failed() const { return !errors.empty(); }
};

struct BatchApplyOutput {
  std::vector<FileApplyOutput> files;  // one per file of the group, in order
  // What matches no file, in order (standard output's lines first): output
  // lines of no object of the group, warnings, and errors of no known file.
  std::vector<std::string> untied;
  std::size_t untiedErrors = 0;  // how many of `untied` are errors
};

// Reads kubectl's standard output `output` and standard error `errors` for
// the group `files`, linked in `dir` (createBatchDirectory's path).
// An output line "KIND[.GROUP]/NAME VERB..." ("deployment.apps/web
// configured", "configmap/x serverside-applied (server dry run)") confirms
// the first object of the group not yet confirmed whose printedKind and name
// it shows: kubectl applies the files in order and each object once, so an
// object written twice takes the lines in turn. The errors are read as
// splitKubectlMessages' messages; an error goes to the file whose link it
// names (batchLinkIn); one that names none but is kubectl's Invalid form
// ("The Deployment "bad" is invalid: ...", kubectl's only error of a call)
// goes to the one file whose objects include that kind and name (among
// several, to the one file where such an object was not confirmed);
// any other error (a server-side apply conflict, a namespace that does not
// match) and every warning is untied.
BatchApplyOutput readBatchApplyOutput(std::string_view dir, const std::vector<BatchFile>& files,
                                      std::string_view output, std::string_view errors);

// Whether, after a call that exited with a non-zero status, the failing
// files must be found by a server dry run of each file alone: an error is
// tied to no file, or no file has an error at all.
bool needsFileByFileDryRun(const BatchApplyOutput& read);

// After a kubectl killed or failing in the middle of a group: one line for
// each object of `files` that `read` does not confirm, in order,
// "Not confirmed: REF (from SOURCE)", REF as kubeRef gives it and SOURCE as
// the pruning lines name a source ("local" or the repository's URI).
std::vector<std::string> notConfirmedLines(const std::vector<BatchFile>& files, const BatchApplyOutput& read,
                                           std::string_view source);

}  // namespace quorvane
