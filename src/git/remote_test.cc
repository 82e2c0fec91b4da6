#include "git/remote.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(Remote, AcceptedAddresses) {
  struct Case {
    const char* uri;
    const char* scheme;
    const char* user;
    const char* host;
    int port;
    const char* cloneUrl;
    const char* recorded;
  } cases[] = {
      {"ssh://git@h/r.git", "ssh", "git", "h", 22, "ssh://git@h/r.git", "ssh://git@h/r.git"},
      {"ssh://h:2222/srv/r.git", "ssh", "", "h", 2222, "ssh://h:2222/srv/r.git", "ssh://h:2222/srv/r.git"},
      {"ssh://deploy:pw@[::1]:2200/r", "ssh", "deploy", "::1", 2200, "ssh://deploy:pw@[::1]:2200/r",
       "ssh://deploy@[::1]:2200/r"},
      {"git@h:org/r.git", "ssh", "git", "h", 22, "ssh://git@h/org/r.git", "ssh://git@h/org/r.git"},
      {"git@h:/srv/r.git", "ssh", "git", "h", 22, "ssh://git@h/srv/r.git", "ssh://git@h/srv/r.git"},
      {"http://h/r.git", "http", "", "h", 80, "http://h/r.git", "http://h/r.git"},
      {"https://u:p@h:8443/r.git", "https", "u", "h", 8443, "https://u:p@h:8443/r.git", "https://u@h:8443/r.git"},
      {"https://h", "https", "", "h", 443, "https://h", "https://h"},
      // An "@" of the user information reaches the client escaped: it takes
      // the first "@" for the host's.
      {"https://u:p@ss@h/r.git", "https", "u", "h", 443, "https://u:p%40ss@h/r.git", "https://u@h/r.git"},
      {"http://a@b:p@w@h/r", "http", "a@b", "h", 80, "http://a%40b:p%40w@h/r", "http://a%40b@h/r"},
      {"https://u:p%40ss@h/r.git", "https", "u", "h", 443, "https://u:p%40ss@h/r.git", "https://u@h/r.git"},
      // An "@" in the path with no password before it is the path's.
      {"ssh://git@h/org/r@2.git", "ssh", "git", "h", 22, "ssh://git@h/org/r@2.git", "ssh://git@h/org/r@2.git"},
      {"https://h/a@b:c/r.git", "https", "", "h", 443, "https://h/a@b:c/r.git", "https://h/a@b:c/r.git"},
  };
  for (const Case& c : cases) {
    Remote remote(c.uri);
    const Result<RemoteAddress>& address = remote.address();
    ASSERT_TRUE(address.has_value()) << c.uri << ": " << address.error().message;
    EXPECT_EQ(address->scheme, c.scheme) << c.uri;
    EXPECT_EQ(address->user, c.user) << c.uri;
    EXPECT_EQ(address->host, c.host) << c.uri;
    EXPECT_EQ(address->port, c.port) << c.uri;
    EXPECT_EQ(address->cloneUrl, c.cloneUrl) << c.uri;
    EXPECT_EQ(address->recorded, c.recorded) << c.uri;
    EXPECT_EQ(remote.uri(), c.uri);
  }
}

// Each refusal is kept for the step that needs the address, and shows the URI
// masked; a password that cannot be told apart from the host also refuses
// the work directory, so nothing named after a piece of it is touched.
TEST(Remote, RefusedAddresses) {
  const std::string ambiguity =
      " (write \"/\", \"?\" and \"#\" in a password as %2F, %3F and %23)";
  struct Case {
    const char* uri;
    std::string error;
    bool nameRefused;
  } cases[] = {
      {"git://h/r.git", "unsupported URL protocol: git://h/r.git", false},
      {"file:///srv/r.git", "unsupported URL protocol: file:///srv/r.git", false},
      {"ftp://u:pw@h/r.git", "unsupported URL protocol: ftp://u:xxxxx@h/r.git", false},
      {"ftp://u:p/w@h/r.git", "unsupported URL protocol: ftp://u:xxxxx@h/r.git", false},
      {"/srv/r.git", "unsupported URL protocol: /srv/r.git", false},
      {"r.git", "unsupported URL protocol: r.git", false},
      {"./a@b:c", "unsupported URL protocol: ./a@b:c", false},
      {"h:r.git", "unsupported URL protocol: h:r.git", false},
      {"ssh:///r.git", "invalid URL: ssh:///r.git", false},
      {"https://u:pw@:80/r", "invalid URL: https://u:xxxxx@:80/r", false},
      {"ssh://h:99999/r", "invalid URL: ssh://h:99999/r", false},
      {"ssh://h:0/r", "invalid URL: ssh://h:0/r", false},
      {"ssh://h:22x/r", "invalid URL: ssh://h:22x/r", false},
      {"git@:r.git", "invalid URL: git@:r.git", false},
      {"http://git:Pa/Sekr5@host/shop.git",
       "cannot tell the password from the host in http://git:xxxxx@host/shop.git" + ambiguity, true},
      {"https://git:Pa?Sekr5@host/shop.git",
       "cannot tell the password from the host in https://git:xxxxx@host/shop.git" + ambiguity, true},
      {"ssh://git:Pa#Sekr5@host/shop.git",
       "cannot tell the password from the host in ssh://git:xxxxx@host/shop.git" + ambiguity, true},
      {"http://git:12/Sekr5@host", "cannot tell the password from the host in http://git:xxxxx@host" + ambiguity,
       true},
      {"https://h:8443/a@b/r.git", "cannot tell the password from the host in https://h:xxxxx@b/r.git" + ambiguity,
       true},
  };
  for (const Case& c : cases) {
    Remote remote(c.uri);
    ASSERT_FALSE(remote.address().has_value()) << c.uri;
    EXPECT_EQ(remote.address().error().message, c.error) << c.uri;
    EXPECT_EQ(!remote.workDirectoryName().has_value(), c.nameRefused) << c.uri;
    if (c.nameRefused) {
      EXPECT_EQ(remote.workDirectoryName().error().message, c.error) << c.uri;
    }
  }
}

TEST(Remote, ShownNamedAndCachedWithoutItsPassword) {
  Remote remote("https://deploy:Pa@Sekr5@h/org/shop.git");
  EXPECT_EQ(remote.shown(), "https://deploy:xxxxx@h/org/shop.git");
  ASSERT_TRUE(remote.workDirectoryName().has_value());
  EXPECT_EQ(*remote.workDirectoryName(), "shop");
  EXPECT_EQ(remote.cacheName(), Remote("https://deploy@h/org/shop.git").cacheName());
  EXPECT_NE(remote.cacheName(), Remote("https://other@h/org/shop.git").cacheName());
  EXPECT_EQ(Remote("https://u:pw@h/org/.git").workDirectoryName().error().message,
            "Cannot derive a repository name from URL https://u:xxxxx@h/org/.git");
}

}  // namespace
}  // namespace quorvane
