// HTTPS remotes end to end: smart-HTTP servers behind TLS with certificates
// from a certificate authority made for this test, trusted only when
// GIT_SSL_CAINFO or SSL_CERT_FILE names its bundle. Every server demands
// basic authentication, whose password must never be shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "world/binary.h"
#include "world/kubectl_standin.h"
#include "world/servers.h"
#include "world/source_repo.h"
#include "world/temp_dir.h"
#include "world/workspace.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr const char* kUser = "ci";
constexpr const char* kPassword = "Sup3r-s3cret";

// The suite's HTTPS servers, in front of the world's repositories.
struct Https {
  Https() {
    const std::string repos = world().repos().string();
    head = SourceRepo(repos, "app").commit({{"k8s/app.yaml", "name: app\n"}});
    const std::string local = "IP:127.0.0.1,DNS:127.0.0.1";
    trusted = std::make_unique<HttpGitServer>(repos, kUser, kPassword, authority.issue("127.0.0.1", local));
    wrongHost = std::make_unique<HttpGitServer>(repos, kUser, kPassword,
                                                authority.issue("git.example.com", "DNS:git.example.com"));
    selfSigned = std::make_unique<HttpGitServer>(repos, kUser, kPassword,
                                                 authority.selfSigned("127.0.0.1", local));
    // A bundle of several authorities, ours not the first, as real bundles are.
    both = files.path() / "both.pem";
    writeFile(both.string(), readText(other.bundle()) + readText(authority.bundle()));
    notABundle = files.write("junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  }
  TempDir files;
  TestCertificateAuthority authority;
  TestCertificateAuthority other;
  std::unique_ptr<HttpGitServer> trusted, wrongHost, selfSigned;
  fs::path both, notABundle;
  std::string head;
};

// Built once for the program (both test suites below use it); stopped when it
// ends, before the world.
Https& https() {
  static Https servers;
  return servers;
}

struct HttpsCase {
  std::string name;
  std::unique_ptr<HttpGitServer> Https::*server;
  // Bundles by name ("ca", "other", "both", "junk", "directory", "missing";
  // see bundlePath), nullopt for an unset variable.
  std::optional<std::string> gitSslCainfo;
  std::optional<std::string> sslCertFile;
  std::string password = kPassword;
  int status = 0;
  std::string fatalReason;  // after "Failure while cloning files for URL: "
};

void PrintTo(const HttpsCase& c, std::ostream* out) { *out << c.name; }

class HttpsTest : public ::testing::TestWithParam<HttpsCase> {
 protected:
  static void SetUpTestSuite() { https(); }
};

// The files of the rows' bundle names, which exist only once the suite's servers do.
std::optional<std::string> bundlePath(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  if (*name == "ca") return https().authority.bundle();
  if (*name == "other") return https().other.bundle();
  if (*name == "both") return https().both.string();
  if (*name == "junk") return https().notABundle.string();
  if (*name == "directory") return "/tmp";
  return "/nonexistent/ca.pem";
}

// A workspace whose configuration deploys the repository at `url` (and an
// empty local folder).
class AppWorkspace : public Workspace {
 public:
  explicit AppWorkspace(const std::string& url) {
    fs::create_directories(workDir() / "k8s");
    write("config.yaml", "baseDir: " + baseDir() + "\nrepositories:\n- name: app\n  uri: " + url + "\n");
  }
  // Runs with the given arguments and CA variables (nullopt: unset).
  Invocation trusting(std::vector<std::string> arguments, std::optional<std::string> gitSslCainfo,
                      std::optional<std::string> sslCertFile) const {
    return Workspace::invocation(std::move(arguments), {{"GIT_SSL_CAINFO", std::move(gitSslCainfo)},
                                                        {"SSL_CERT_FILE", std::move(sslCertFile)}});
  }
};

TEST_P(HttpsTest, TrustsOnlyTheNamedAuthoritiesAndNeverShowsThePassword) {
  const HttpsCase& c = GetParam();
  const HttpGitServer& server = *(https().*c.server);
  AppWorkspace workspace(server.url("app.git", std::string(kUser) + ":" + c.password));
  const KubectlStandIn& kubectl = workspace.kubectl();
  const fs::path& wd = workspace.workDir();
  Outcome outcome = runQuorvane(workspace.trusting({"-config", "config.yaml", "-artifact", "deployed.yaml"},
                                                   bundlePath(c.gitSslCainfo), bundlePath(c.sslCertFile)));

  const std::string shown = server.url("app.git", std::string(kUser) + ":xxxxx");
  EXPECT_EQ(outcome.exitStatus, c.status) << outcome.errors;
  EXPECT_EQ(outcome.output, shown + " refs/remotes/origin/master\n");
  for (const std::string& secret : {std::string(kPassword), c.password}) {
    EXPECT_THAT(outcome.errors, Not(HasSubstr(secret)));
    EXPECT_THAT(outcome.output, Not(HasSubstr(secret)));
    EXPECT_THAT(readText(wd / "deployed.yaml"), Not(HasSubstr(secret)));
  }
  auto messages = outcome.logMessages();
  ASSERT_FALSE(messages.empty());
  if (c.status == 0) {
    EXPECT_THAT(outcome.errors, HasSubstr(shown + " " + https().head + " app.yaml\n"));
    EXPECT_EQ(kubectl.calls().size(), 3u);  // get, create, apply
  } else {
    std::string expected = "Failure while cloning files for " + shown + ": " + c.fatalReason;
    EXPECT_THAT(messages.back(), MatchesRegex(expected));
    EXPECT_EQ(kubectl.calls().size(), 2u);  // get, create
  }
}

const std::string kNotSigned =
    "the SSL certificate is invalid: 0x08 - The certificate is not correctly signed by the trusted CA";

std::string escaped(std::string text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<HttpsCase> cases() {
  return {
      {"AuthorityFromGitSslCainfo", &Https::trusted, "ca", std::nullopt, kPassword, 0, ""},
      {"AuthorityFromSslCertFile", &Https::trusted, std::nullopt, "ca", kPassword, 0, ""},
      {"BundleOfSeveralAuthorities", &Https::trusted, "both", std::nullopt, kPassword, 0, ""},
      {"SystemAuthoritiesOnly", &Https::trusted, std::nullopt, std::nullopt, kPassword, 1, escaped(kNotSigned)},
      // GIT_SSL_CAINFO wins, and replaces rather than adds to the set.
      {"GitSslCainfoWinsOverSslCertFile", &Https::trusted, "other", "ca", kPassword, 1, escaped(kNotSigned)},
      {"SelfSignedCertificate", &Https::selfSigned, "ca", std::nullopt, kPassword, 1, escaped(kNotSigned)},
      {"WrongHostName", &Https::wrongHost, "ca", std::nullopt, kPassword, 1,
       escaped("the SSL certificate is invalid: 0x04 - The certificate Common Name (CN) does not match "
               "with the expected CN")},
      {"MissingBundle", &Https::trusted, "missing", std::nullopt, kPassword, 1,
       "Cannot use the CA bundle /nonexistent/ca\\.pem named by GIT_SSL_CAINFO: open /nonexistent/ca\\.pem: "
       "no such file or directory"},
      {"UnreadableBundleFromSslCertFile", &Https::trusted, std::nullopt, "directory", kPassword, 1,
       "Cannot use the CA bundle /tmp named by SSL_CERT_FILE: read /tmp: is a directory"},
      {"NotABundle", &Https::trusted, "junk", std::nullopt, kPassword, 1,
       "Cannot use the CA bundle .*/junk\\.pem named by GIT_SSL_CAINFO: failed to load CA certificates: .+"},
      {"WrongPassword", &Https::trusted, "ca", std::nullopt, "wr0ng-pw", 1,
       escaped("authentication failed for ") + "https://ci:xxxxx@127\\.0\\.0\\.1:[0-9]+/app\\.git"},
  };
}

// A named bundle replaces the system's authorities rather than adding to
// them. Shown in a private mount namespace whose system bundle is the test
// authority: it is trusted without a variable, and no longer once
// GIT_SSL_CAINFO names another bundle.
TEST_F(HttpsTest, NamedBundleReplacesTheSystemAuthorities) {
  const std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";
  if (!fs::exists(systemBundle)) GTEST_SKIP() << "no " << systemBundle;
  if (runProgram("/usr/bin/unshare", Invocation{{"-m", "true"}, {}, {}, {}}).exitStatus != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  AppWorkspace workspace(https().trusted->url("app.git", std::string(kUser) + ":" + kPassword));
  auto run = [&](std::optional<std::string> gitSslCainfo) {
    return runProgram("/usr/bin/unshare",
                      workspace.trusting({"-m", "sh", "-c",
                                          "mount --bind \"$1\" " + systemBundle +
                                              " && shift && exec \"$0\" \"$@\"",
                                          QUORVANE_BINARY, https().authority.bundle(), "-config", "config.yaml"},
                                         std::move(gitSslCainfo), std::nullopt));
  };
  Outcome systemOnly = run(std::nullopt);
  EXPECT_EQ(systemOnly.exitStatus, 0) << systemOnly.errors;
  Outcome named = run(https().other.bundle());
  EXPECT_EQ(named.exitStatus, 1) << named.errors;
  EXPECT_THAT(named.errors, HasSubstr(kNotSigned));
}

INSTANTIATE_TEST_SUITE_P(Table, HttpsTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane::testing
