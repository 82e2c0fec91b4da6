#include "support/url.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(RedactUrl, HidesOnlyThePassword) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://u:secret@h/r.git", "https://u:xxxxx@h/r.git"},
      {"http://u:secret@h:8080/a/b.git", "http://u:xxxxx@h:8080/a/b.git"},
      {"ssh://git:pw@h:2222/r.git", "ssh://git:xxxxx@h:2222/r.git"},
      {"https://u:p@ss@h/r.git", "https://u:xxxxx@h/r.git"},
      {"https://u:@h/r.git", "https://u:xxxxx@h/r.git"},
      {"https://u:secret@h", "https://u:xxxxx@h"},
      {"https://u:secret@h?x=1", "https://u:xxxxx@h?x=1"},
      {"https://u@h/r.git", "https://u@h/r.git"},
      {"https://h/r.git", "https://h/r.git"},
      {"https://h/a@b:c/r.git", "https://h/a@b:c/r.git"},
      {"git@github.com:org/r.git", "git@github.com:org/r.git"},
      {"/srv/repos/r.git", "/srv/repos/r.git"},
      {"", ""},
      // A redis:// password may hold "/", "?" and "#" as they are.
      {"redis://ci:se/cr?e#t@h:6379/2", "redis://ci:xxxxx@h:6379/2"},
      {"redis://:p@ss@h/0", "redis://:xxxxx@h/0"},
      {"redis://ci@h/0", "redis://ci@h/0"},
      {"redis://h:6379/0", "redis://h:6379/0"},
      {"redis+sentinel://u:se/cr#t@s1,s2:26380/mymaster/2", "redis+sentinel://u:xxxxx@s1,s2:26380/mymaster/2"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactUrl(c.url), c.shown) << c.url;
}

TEST(WithoutPassword, LeavesOutThePasswordAndItsColon) {
  struct Case {
    const char* url;
    const char* kept;
  } cases[] = {
      {"https://u:secret@h/r.git", "https://u@h/r.git"},
      {"https://u:p@ss@h:8443/r.git", "https://u@h:8443/r.git"},
      {"https://u:@h/r.git", "https://u@h/r.git"},
      {"ssh://git:pw@h/r.git", "ssh://git@h/r.git"},
      {"https://u@h/r.git", "https://u@h/r.git"},
      {"https://h/a@b:c/r.git", "https://h/a@b:c/r.git"},
      {"git@h:org/r.git", "git@h:org/r.git"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutPassword(c.url), c.kept) << c.url;
}

}  // namespace
}  // namespace quorvane

