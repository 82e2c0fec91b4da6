/*
 * Turns a repository URL into a directory name, and judges tree paths component by component, by
 * comparing text alone and without looking at the disk.
 */
#include "git/checkout_paths.h"

#include "support/url.h"

namespace quorvane {
namespace {

// Folds only the ASCII letters of `text`, so `lower` must already be lower case.
bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::string> repositoryName(std::string_view url) {
  std::string_view name = url;
  while (name.ends_with('/')) name.remove_suffix(1);
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  if (name.empty() || name == "." || name == "..") {
    return fail("Cannot derive a repository name from URL " + redactUrl(url));
  }
  return std::string(name);
}

bool isSafeTreePath(std::string_view path) {
  while (true) {
    std::size_t slash = path.find('/');
    // Without a slash `find` gives npos and `substr` takes the rest, so "a/" still has its empty
    // last component checked.
    std::string_view component = path.substr(0, slash);
    if (component.empty() || component == "." || component == ".." ||
        equalsIgnoringCase(component, ".git")) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace quorvane
