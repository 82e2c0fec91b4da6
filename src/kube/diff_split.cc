/*
 * Hands each part of one combined kubectl diff back to the file whose object it shows. It first
 * maps the diff names of all objects to file indexes, then walks the output line by line. A header
 * line switches the current destination, and every line, headers included, is appended to it.
 */
#include "kube/diff_split.h"

#include <map>
#include <optional>

namespace quorvane {
namespace {

// The last path of a header line, its part after the last "/".
std::string_view headerObjectName(std::string_view header) {
  while (header.ends_with('\n') || header.ends_with('\r') || header.ends_with(' ')) header.remove_suffix(1);
  // The merged path comes last: a header ending in "/tmp/MERGED-2/v1.Secret.dev.settings" gives
  // "v1.Secret.dev.settings".
  std::size_t space = header.rfind(' ');
  std::string_view last = space == std::string_view::npos ? header : header.substr(space + 1);
  std::size_t slash = last.rfind('/');
  return slash == std::string_view::npos ? last : last.substr(slash + 1);
}

}  // namespace

std::string diffObjectName(const KubeObject& object, std::string_view namespaceName, bool clusterScoped) {
  std::string name;
  const std::size_t slash = object.apiVersion.find('/');
  if (slash != std::string::npos) {
    name = object.apiVersion.substr(0, slash) + "." + object.apiVersion.substr(slash + 1);
  } else {
    name = object.apiVersion;
  }
  name += "." + object.kind + ".";
  // For a cluster-scoped object nothing is added, which leaves two dots in a row.
  if (!clusterScoped)
    name += object.namespaceName.empty() ? std::string(namespaceName) : object.namespaceName;
  return name + "." + object.name;
}

SplitDiff splitBatchDiff(std::string_view output, const std::vector<BatchFile>& files,
                         std::string_view namespaceName) {
  // Later files overwrite earlier ones, as kubectl's own files do.
  std::map<std::string, std::size_t, std::less<>> holder;
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (const KubeObject& object : files[f].objects) {
      // Both forms are entered, since an object does not tell its scope.
      holder[diffObjectName(object, namespaceName, false)] = f;
      holder[diffObjectName(object, namespaceName, true)] = f;
    }
  }
  SplitDiff split;
  // Sized once before the loop: `part` points into this vector, and growing it later would leave
  // that pointer dangling.
  split.files.resize(files.size());
  std::string* part = &split.untied;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    // The newline stays with its line, and a last line without one is taken whole, so no byte is
    // lost.
    std::string_view line = output.substr(0, end == std::string_view::npos ? output.size() : end + 1);
    output.remove_prefix(line.size());
    // Lines inside a unified diff begin with a space, a sign, "@" or a backslash, so file content
    // cannot pass for a header.
    if (line.starts_with("diff ")) {
      auto file = holder.find(headerObjectName(line));
      part = file == holder.end() ? &split.untied : &split.files[file->second];
    }
    *part += line;
  }
  return split;
}

}  // namespace quorvane
