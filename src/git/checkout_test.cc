/*
 * Checks the naming rule with tables of URLs, accepted and refused, and calls cloneFiles once with
 * a temporary base directory that holds a file of the test's own.
 */
#include "git/checkout.h"
#include "git/checkout_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace quorvane {
namespace {

TEST(RepositoryName, DerivedFromTheLastSegment) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"ssh://git@h/org/api.git", "api"},
      {"https://h/org/api", "api"},
      {"https://h/org/api/", "api"},
      {"https://h/org/api.git//", "api"},
      {"https://h/org/api.git.git", "api.git"},
      {"git@h:api.git", "git@h:api"},
      {"api", "api"},
      {"https://h/org/.gitx", ".gitx"},
      {"https://h/", "h"},
  };
  for (const Case& c : cases) {
    Result<std::string> name = repositoryName(c.url);
    ASSERT_TRUE(name.has_value()) << c.url << ": " << name.error().message;
    EXPECT_EQ(*name, c.name) << c.url;
  }
}

TEST(RepositoryName, RefusesNamesThatAreNotADirectoryOfTheirOwn) {
  for (const char* url : {"https://h/org/.git/", "https://h/org/.git", "https://h/org/..", "https://h/org/.",
                          "https://h/org/...git", "", "/", ".git"}) {
    Result<std::string> name = repositoryName(url);
    ASSERT_FALSE(name.has_value()) << url << " gave " << *name;
    EXPECT_EQ(name.error().message, std::string("Cannot derive a repository name from URL ") + url);
  }
  EXPECT_EQ(repositoryName("https://u:pw@h/.git").error().message,
            "Cannot derive a repository name from URL https://u:xxxxx@h/.git");
}

TEST(CloneFiles, RefusesABadNameWithoutDeletingAnything) {
  // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/quorvane-git-unit-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string base = std::string(pattern) + "/";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // cloneFiles runs.
  std::ofstream(base + "keep.yaml") << "kept";
  Result<std::string> hash = cloneFiles(CheckoutPlace{base, "k8s"}, Remote("https://h/org/"), "refs/heads/main",
                                        [](const std::string&, const std::string&) -> Result<void> {
                                          return {};
                                        });
  EXPECT_FALSE(hash.has_value());
  EXPECT_TRUE(std::filesystem::exists(base + "keep.yaml"));
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace quorvane
