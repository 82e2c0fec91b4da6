/*
 * Turns the names shown for a group of files into ordered link names, and fills a fresh directory
 * with symbolic links to the rendered files. The two public functions share no state: the second
 * takes link names as given and pairs them with the files by index. When a link fails, the
 * directory made so far is removed, so the caller gets either its path or an error.
 */
#include "kube/batch_directory.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "support/syserror.h"

namespace quorvane {
namespace {

bool safeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A name of dots alone ends up empty: the search gives npos, and erasing that many characters
// clears it.
void dropLeadingDots(std::string& name) { name.erase(0, name.find_first_not_of('.')); }

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string safeName(std::string_view shown) {
  for (;;) {
    if (shown.starts_with("./")) {
      shown.remove_prefix(2);
    } else if (shown.starts_with("/")) {
      shown.remove_prefix(1);
    } else {
      break;
    }
  }
  std::string name;
  name.reserve(shown.size() + 5);
  for (char c : shown) name += c == '/' ? '-' : safeByte(c) ? c : '_';
  dropLeadingDots(name);
  if (name.empty()) name = "manifest";
  if (!endsWith(name, ".yaml") && !endsWith(name, ".yml")) name += ".yaml";
  // The extension is added before the cut, so it counts towards the limit.
  if (name.size() > kBatchNameLimit) {
    name.erase(0, name.size() - kBatchNameLimit);
    dropLeadingDots(name);
  }
  return name;
}

std::string absolutePath(const std::string& path) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute.lexically_normal().string();
}

}  // namespace

std::vector<std::string> batchLinkNames(const std::vector<std::string>& shownNames) {
  // Sized by the largest number, so the subtraction that pads each number cannot wrap around.
  const std::size_t width = std::max<std::size_t>(4, std::to_string(shownNames.size()).size());
  std::vector<std::string> links;
  links.reserve(shownNames.size());
  for (std::size_t i = 0; i < shownNames.size(); ++i) {
    std::string number = std::to_string(i + 1);
    links.push_back(std::string(width - number.size(), '0') + number + "-" + safeName(shownNames[i]));
  }
  return links;
}

Result<std::string> createBatchDirectory(const std::string& workDir, const std::vector<std::string>& rendered,
                                         const std::vector<std::string>& links) {
  // Normalizing keeps a trailing "/", hence the loop that strips it.
  std::string pattern = absolutePath(workDir);
  while (pattern.size() > 1 && pattern.ends_with('/')) pattern.pop_back();
  pattern += "/batch-XXXXXX";
  const std::string asked = pattern;  // mkdtemp fills in the X's even when it fails
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("Failed to create the batch directory: " + pathErrorText("mkdir", asked, errno));
  }
  for (std::size_t i = 0; i < rendered.size() && i < links.size(); ++i) {
    std::string target = absolutePath(rendered[i]);
    std::string link = pattern + "/" + links[i];
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      // Removing the directory can overwrite errno, so the symlink's code is saved first.
      int code = errno;
      std::error_code ignored;
      // This unlinks the symbolic links without following them, so the rendered files stay.
      std::filesystem::remove_all(pattern, ignored);
      return fail("Failed to link " + rendered[i] + " into the batch directory: symlink " + target + " " +
                  link + ": " + errnoText(code));
    }
  }
  return pattern;
}

}  // namespace quorvane
