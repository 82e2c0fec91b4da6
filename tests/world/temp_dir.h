// A private temporary directory, removed with everything in it at the end of
// its owner's life.
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the file at `relative` inside the directory, making
  // its parent directories; returns the full path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file, or empty text when it cannot be read.
std::string readText(const std::filesystem::path& path);

}  // namespace quorvane::testing
