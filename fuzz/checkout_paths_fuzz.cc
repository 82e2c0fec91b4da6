// Feeds arbitrary tree paths to the rule that decides which files a checkout
// may write. Every accepted path must stay strictly inside the work directory
// and away from the repository's own data, by an independent check on the
// normalised path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "git/checkout_paths.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  if (!quorvane::isSafeTreePath(path)) return 0;

  // The checkout joins the work directory and the tree path with "/".
  const std::filesystem::path work = "/work/repo";
  std::filesystem::path joined = (work.string() + "/" + std::string(path));
  std::filesystem::path normal = joined.lexically_normal();
  require(normal == joined);  // nothing to fold: no ".", "..", or "//"
  auto relative = normal.lexically_relative(work);
  require(!relative.empty() && *relative.begin() != "..");
  for (const auto& component : relative) {
    require(component != "." && component != ".." && !component.empty());
    require(lower(component.string()) != ".git");
  }
  return 0;
}
