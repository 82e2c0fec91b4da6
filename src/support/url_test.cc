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
      // A password that cannot be told apart from a path is hidden in the
      // widest reading: up to the last "@".
      {"http://git:Pa/Sekr5@host/shop.git", "http://git:xxxxx@host/shop.git"},
      {"http://git:Pa?Sekr5@host/shop.git", "http://git:xxxxx@host/shop.git"},
      {"http://git:Pa#Sekr5@host/shop.git", "http://git:xxxxx@host/shop.git"},
      {"http://git:12/Sekr5@host", "http://git:xxxxx@host"},
      {"https://u:p@h/x@y/r.git", "https://u:xxxxx@y/r.git"},
      {"ssh://a/b:pw@h/r", "ssh://a/b:xxxxx@h/r"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactUrl(c.url), c.shown) << c.url;
}

TEST(HasAmbiguousPassword, OnlyWhenAnAtFollowsTheAuthoritysEnd) {
  struct Case {
    const char* url;
    bool ambiguous;
  } cases[] = {
      {"http://git:Pa/Sekr5@host/shop.git", true},
      {"https://git:Pa?S@h", true},
      {"ssh://git:Pa#S@h/r", true},
      {"https://h:8443/a@b/r.git", true},
      {"ssh://a/b:pw@h/r", true},
      {"https://u:p@ss@h/r.git", false},
      {"https://u:pw@h/r.git", false},
      {"ssh://git@h/org/r@2.git", false},  // no password before the "@"
      {"https://h/a@b:c/r.git", false},
      {"git@h:org/r.git", false},
      {"redis://ci:se/cr?e#t@h:6379/2", false},
      {"redis+sentinel://u:se/cr#t@s1,s2:26380/mymaster/2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasAmbiguousPassword(c.url), c.ambiguous) << c.url;
}

TEST(MaskPasswordIn, LeavesNoFormOfThePasswordInAMessage) {
  struct Case {
    const char* text;
    const char* url;
    const char* masked;
  } cases[] = {
      // The URL as quoted, then any piece of it that still holds the password.
      {"malformed URL 'https://u:p%40ss@h/r.git'", "https://u:p%40ss@h/r.git",
       "malformed URL 'https://u:xxxxx@h/r.git'"},
      {"auth as p@ss for h, password p%40ss", "https://u:p%40ss@h/r.git",
       "auth as xxxxx for h, password xxxxx"},
      {"authentication failed for https://u:@h/r", "https://u:@h/r",
       "authentication failed for https://u:xxxxx@h/r"},
      {"unexpected http status code: 404", "https://u:s3cret@h/r", "unexpected http status code: 404"},
      {"sees https://u:s3cret@h/r", "https://u@h/r", "sees https://u:s3cret@h/r"},  // no password to mask
      // A replacement that joins its neighbours into the password again.
      {"aaax", "https://u:ax@h/r", "xxxxxxxxxxxxx"},
      {"x and xx", "https://u:xx@h/r", "x and xx"},  // a password of "x" alone is left
  };
  for (const Case& c : cases) EXPECT_EQ(maskPasswordIn(c.text, c.url), c.masked) << c.text;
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

