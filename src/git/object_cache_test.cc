#include "git/object_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/process.h"

namespace quorvane {
namespace {

// Sets or removes an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(CacheDirectory, ConfiguredThenXdgThenHome) {
  struct Case {
    const char* configured;
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/srv/cache", "/x", "/h", "/srv/cache"},
      {"relative/cache", nullptr, "/h", "relative/cache"},
      {"", "/x", "/h", "/x/quorvane"},
      {"", "", "/h", "/h/.cache/quorvane"},
      {"", nullptr, "/h", "/h/.cache/quorvane"},
      {"", nullptr, nullptr, std::nullopt},
      {"off", "/x", "/h", std::nullopt},
      {"Off", "/x", "/h", "Off"},  // only the exact word turns it off
  };
  for (const Case& c : cases) {
    ScopedVariable xdg("XDG_CACHE_HOME", c.xdg);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(cacheDirectory(c.configured), c.expected) << c.configured;
  }
}

TEST(CacheEntry, NamedByTheUrlWithoutItsPassword) {
  CacheEntry secret = cacheEntry("/c", Remote("https://u:secret@h/r.git"));
  EXPECT_EQ(secret.mirror, cacheEntry("/c", Remote("https://u:other@h/r.git")).mirror);
  EXPECT_EQ(secret.mirror, cacheEntry("/c", Remote("https://u@h/r.git")).mirror);
  EXPECT_NE(secret.mirror, cacheEntry("/c", Remote("https://v@h/r.git")).mirror);
  EXPECT_EQ(secret.mirror.find("secret"), std::string::npos);
  EXPECT_EQ(secret.lockFile, secret.mirror.substr(0, secret.mirror.size() - 4) + ".lock");
}

// The names are those every earlier run gave its mirrors: a new name would
// leave each cache cold and its old mirrors behind.
TEST(CacheEntry, NamedAsGitHashesTheUrl) {
  char pattern[] = "/tmp/quorvane-cache-unit-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string file = std::string(pattern) + "/url";
  std::ofstream(file) << "ssh://git@h:2222/org/api.git";
  Result<ProcessResult> hashed = runProcess("git", {"hash-object", file});
  std::filesystem::remove_all(pattern);
  ASSERT_TRUE(hashed.has_value() && hashed->succeeded());
  std::string hash = hashed->output.substr(0, 40);
  CacheEntry entry = cacheEntry("/c", Remote("ssh://git:secret@h:2222/org/api.git"));
  EXPECT_EQ(entry.mirror, "/c/" + hash + ".git");
  EXPECT_EQ(entry.lockFile, "/c/" + hash + ".lock");
}

}  // namespace
}  // namespace quorvane
