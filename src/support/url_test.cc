/*
 * Runs tables of URLs through the password masking, the password removal and the parser of
 * repository URLs. Each row pairs an input with the exact text or fields it must give, and a
 * mismatch prints the row's URL. The first two tests compare whole strings, so a change anywhere
 * in the URL shows up. Parsing has one table of accepted forms and one of refused forms with their
 * error texts.
 */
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

namespace quorvane {
namespace {

// The clone URL keeps a password, unlike the error texts. "git@h:org/r.git" and "git@h:/srv/r.git"
// both get exactly one "/" after the host.
TEST(ParseRemoteUrl, AcceptedForms) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* user;
    const char* host;
    int port;
    const char* cloneUrl;
  } cases[] = {
      {"ssh://git@h/r.git", "ssh", "git", "h", 22, "ssh://git@h/r.git"},
      {"ssh://h:2222/srv/r.git", "ssh", "", "h", 2222, "ssh://h:2222/srv/r.git"},
      {"ssh://deploy:pw@[::1]:2200/r", "ssh", "deploy", "::1", 2200, "ssh://deploy:pw@[::1]:2200/r"},
      {"git@h:org/r.git", "ssh", "git", "h", 22, "ssh://git@h/org/r.git"},
      {"git@h:/srv/r.git", "ssh", "git", "h", 22, "ssh://git@h/srv/r.git"},
      {"http://h/r.git", "http", "", "h", 80, "http://h/r.git"},
      {"https://u:p@h:8443/r.git", "https", "u", "h", 8443, "https://u:p@h:8443/r.git"},
      {"https://h", "https", "", "h", 443, "https://h"},
  };
  for (const Case& c : cases) {
    Result<RemoteUrl> remote = parseRemoteUrl(c.url);
    // Ends the test at a refused row, since the checks below read the parsed value.
    ASSERT_TRUE(remote.has_value()) << c.url << ": " << remote.error().message;
    EXPECT_EQ(remote->scheme, c.scheme) << c.url;
    EXPECT_EQ(remote->user, c.user) << c.url;
    EXPECT_EQ(remote->host, c.host) << c.url;
    EXPECT_EQ(remote->port, c.port) << c.url;
    EXPECT_EQ(remote->cloneUrl, c.cloneUrl) << c.url;
  }
}

// Shows which of the two errors wins. "./a@b:c" has an "@" and a colon but counts as a path, while
// "git@:r.git" is a short SSH form with an empty host. Ports 0 and 99999 lie just outside and far
// outside the range.
TEST(ParseRemoteUrl, RefusedForms) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"git://h/r.git", "unsupported URL protocol: git://h/r.git"},
      {"file:///srv/r.git", "unsupported URL protocol: file:///srv/r.git"},
      {"ftp://u:pw@h/r.git", "unsupported URL protocol: ftp://u:xxxxx@h/r.git"},
      {"/srv/r.git", "unsupported URL protocol: /srv/r.git"},
      {"r.git", "unsupported URL protocol: r.git"},
      {"./a@b:c", "unsupported URL protocol: ./a@b:c"},
      {"h:r.git", "unsupported URL protocol: h:r.git"},
      {"", "unsupported URL protocol: "},
      {"ssh:///r.git", "invalid URL: ssh:///r.git"},
      {"https://u:pw@:80/r", "invalid URL: https://u:xxxxx@:80/r"},
      {"ssh://h:99999/r", "invalid URL: ssh://h:99999/r"},
      {"ssh://h:0/r", "invalid URL: ssh://h:0/r"},
      {"ssh://h:22x/r", "invalid URL: ssh://h:22x/r"},
      {"git@:r.git", "invalid URL: git@:r.git"},
  };
  for (const Case& c : cases) {
    Result<RemoteUrl> remote = parseRemoteUrl(c.url);
    // The error may be read only when there is no value, so an accepted row ends the test here.
    ASSERT_FALSE(remote.has_value()) << c.url;
    EXPECT_EQ(remote.error().message, c.error) << c.url;
  }
}

}  // namespace
}  // namespace quorvane
