/*
 * Checks how the cache directory is chosen from the configured value and the environment, and how
 * a repository URL determines its mirror and lock file names. The directory cases change
 * process-wide variables, which a scoped guard puts back after each case.
 */
#include "object_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace quorvane {
namespace {

// Sets or removes an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Held as a bare pointer, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(CacheDirectory, ConfiguredThenXdgThenHome) {
  struct Case {
    const char* configured;
    const char* xdg;
    const char* home;
    // No value means that no cache directory is expected.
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
  CacheEntry secret = cacheEntry("/c", "https://u:secret@h/r.git");
  EXPECT_EQ(secret.mirror, cacheEntry("/c", "https://u:other@h/r.git").mirror);
  EXPECT_EQ(secret.mirror, cacheEntry("/c", "https://u@h/r.git").mirror);
  EXPECT_NE(secret.mirror, cacheEntry("/c", "https://v@h/r.git").mirror);
  EXPECT_EQ(secret.mirror.find("secret"), std::string::npos);
  // The lock file shares the mirror's path, with the last four characters replaced by ".lock".
  EXPECT_EQ(secret.lockFile, secret.mirror.substr(0, secret.mirror.size() - 4) + ".lock");
}

}  // namespace
}  // namespace quorvane
