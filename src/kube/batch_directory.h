// The directory through which one kubectl call applies a whole group of
// rendered files: `kubectl apply -f DIR` reads every file of DIR whose name
// ends in .json, .yaml or .yml, in the byte order of the names, and follows
// symbolic links to files. So each rendered file (named without extension)
// is linked in as NUMBER-NAME.yaml, the numbers of one width, so that
// kubectl reads the files in the group's order whatever their names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"
#include "support/error.h"

namespace quorvane {

// One file of a batch directory as its kubectl output is read: the name of
// its link in the directory and the objects read from the rendered file
// (parseManifestObjects), in file order.
struct BatchFile {
  std::string link;  // "0002-k8s-web.yaml"
  std::vector<KubeObject> objects;
};

// Names longer than this (after the number) keep their end: the file name
// and extension say most, and a link stays well inside NAME_MAX.
inline constexpr std::size_t kBatchNameLimit = 200;

// The link name of each file, in order, from the names its apply line shows
// ("./k8s/web.yaml", a repository's "deploy/web.yaml"): "NUMBER-NAME", the
// number counting from 1 with at least 4 digits (more when there are 10,000
// files or more, all of one width), NAME the shown name made safe:
//   leading "./" and "/" dropped, every other "/" turned into "-", every
//   byte but A-Z a-z 0-9 "." "_" "-" turned into "_", leading dots dropped,
//   "manifest" when nothing is left, ".yaml" added unless it ends in ".yaml"
//   or ".yml", then cut to its last kBatchNameLimit bytes (leading dots
//   dropped again).
// Unique and in the byte order of the numbers, whatever the names.
std::vector<std::string> batchLinkNames(const std::vector<std::string>& shownNames);

// Creates a fresh directory "WORKDIR/batch-XXXXXX" (mode 0700) and links
// each of `rendered` (a rendered file's path, absolute or relative to the
// working directory) into it under the link name of the same index, as a
// symbolic link to its absolute path. `rendered` and `links` have one entry
// per file. Returns the directory's absolute path, without a trailing "/":
// the path kubectl's messages show the files under (DIR/LINK).
// Errors (a directory made is removed again):
//   "Failed to create the batch directory: mkdir PATH: TEXT";
//   "Failed to link RENDERED into the batch directory: symlink TARGET LINK: TEXT".
[[nodiscard]] Result<std::string> createBatchDirectory(const std::string& workDir,
                                                       const std::vector<std::string>& rendered,
                                                       const std::vector<std::string>& links);

}  // namespace quorvane
