// Repository URIs end to end, over the world's HTTP and SSH servers: a URI
// that cannot be read fails at its turn, after the repositories before it;
// whatever a password holds ("@", "/", "?", "#"), the run's standard output,
// its log, its fatal line, its artifact and the files it leaves never show
// it. A password that cannot be told apart from the host is refused at its
// repository's turn; one holding "@" is fetched with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "world/binary.h"
#include "world/kubectl_standin.h"
#include "world/servers.h"
#include "world/source_repo.h"
#include "world/temp_dir.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What no password of the suite shows but in it.
constexpr const char* kSecret = "Sekr5";

// Whether a file below `root` (names included) holds `text`.
bool anyFileHolds(const fs::path& root, const std::string& text) {
  if (!fs::exists(root)) return false;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().string().find(text) != std::string::npos) return true;
    if (entry.is_regular_file() && readText(entry.path()).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The suite's repositories, and an HTTP server whose password holds "@".
struct Servers {
  Servers() {
    const std::string repos = world().repos().string();
    first = SourceRepo(repos, "first").commit({{"k8s/first.yaml", "first: {{.TAG}}\n"}});
    SourceRepo shopRepo(repos, "shop");
    shop = shopRepo.commit({{"k8s/shop.yaml", "shop: {{.TAG}}\n"}});
    shopPath = shopRepo.bare();
    atSign = std::make_unique<HttpGitServer>(repos, "deploy", std::string("Pa@") + kSecret);
  }
  std::string first;
  std::string shop;
  std::string shopPath;
  std::unique_ptr<HttpGitServer> atSign;
};

Servers& servers() {
  static Servers built;
  return built;
}

// A run deploying the open repository "first" over HTTP, then the URI under
// test, through the object cache or without it.
struct Workspace {
  Workspace(const std::string& uri, bool cached) : kubectl(temp.path() / "kubectl"), wd(temp.path() / "wd") {
    fs::create_directories(wd / "k8s");
    writeFile((wd / "config.yaml").string(),
              "baseDir: " + (temp.path() / "base").string() + "/\ncacheDir: " +
                  (cached ? (temp.path() / "cache").string() : std::string("off")) +
                  "\nrepositories:\n- uri: \"" + world().http().url("first.git") + "\"\n- uri: \"" + uri +
                  "\"\n");
  }
  Outcome run() const {
    return runQuorvane(runInvocation(kubectl, {"-config", "config.yaml", "-artifact", "deployed.yaml"}, wd));
  }
  // The manifests applied, each as its rendered text.
  std::vector<std::string> applied() const {
    std::vector<std::string> texts;
    for (const auto& call : kubectl.calls()) {
      if (call.arguments.size() > 2 && call.arguments[2] == "apply") texts.push_back(call.file.value_or(""));
    }
    return texts;
  }
  TempDir temp;
  KubectlStandIn kubectl;
  fs::path wd;
};

struct PasswordCase {
  std::string name;
  std::string uri;    // holding kSecret in its password
  std::string shown;  // the URI as every text shows it
  bool deployed;      // fetched with; otherwise refused at its turn
};

std::vector<PasswordCase> passwordCases() {
  const std::string sshPath = servers().shopPath;
  const HttpGitServer& atSign = *servers().atSign;
  const HttpGitServer& http = world().http();
  std::vector<PasswordCase> cases = {
      {"HttpAt", atSign.url("shop.git", std::string("deploy:Pa@") + kSecret), atSign.url("shop.git", "deploy:xxxxx"),
       true},
      {"SshAt", world().ssh().url(sshPath, std::string("git:Pa@") + kSecret), world().ssh().url(sshPath, "git:xxxxx"),
       true},
  };
  for (char c : std::string("/?#")) {
    const std::string password = std::string("Pa") + c + kSecret;
    cases.push_back({std::string("Http") + (c == '/' ? "Slash" : c == '?' ? "Question" : "Hash"),
                     http.url("shop.git", "deploy:" + password), http.url("shop.git", "deploy:xxxxx"), false});
    cases.push_back({std::string("Ssh") + (c == '/' ? "Slash" : c == '?' ? "Question" : "Hash"),
                     world().ssh().url(sshPath, "git:" + password), world().ssh().url(sshPath, "git:xxxxx"), false});
  }
  return cases;
}

void PrintTo(const PasswordCase& c, std::ostream* out) { *out << c.name; }

class PasswordTest : public ::testing::TestWithParam<PasswordCase> {
 protected:
  static void SetUpTestSuite() {
    servers();
    world().ssh();
  }
};

TEST_P(PasswordTest, NeverShownWhateverItHolds) {
  const PasswordCase& c = GetParam();
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "through the object cache" : "without the object cache");
    Workspace workspace(c.uri, cached);
    Outcome outcome = workspace.run();

    const std::string firstLine = world().http().url("first.git") + " refs/remotes/origin/master\n";
    const std::string artifact = readText(workspace.wd / "deployed.yaml");
    for (const std::string& text : {outcome.output, outcome.errors, artifact}) {
      EXPECT_THAT(text, Not(HasSubstr(kSecret)));
    }
    EXPECT_FALSE(anyFileHolds(workspace.temp.path() / "base", kSecret));
    EXPECT_FALSE(anyFileHolds(workspace.temp.path() / "cache", kSecret));
    if (c.deployed) {
      EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
      EXPECT_EQ(outcome.output, firstLine + c.shown + " refs/remotes/origin/master\n");
      EXPECT_THAT(outcome.errors, HasSubstr(c.shown + " " + servers().shop + " shop.yaml\n"));
      EXPECT_THAT(artifact, HasSubstr(c.shown));
      EXPECT_THAT(workspace.applied(), ElementsAre("first: " + servers().first + "\n", "shop: " + servers().shop + "\n"));
    } else {
      // Refused before its work directory is touched: no checkout line.
      EXPECT_EQ(outcome.exitStatus, 1);
      EXPECT_EQ(outcome.output, firstLine);
      auto messages = outcome.logMessages();
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back(), "Failure while cloning files for " + c.shown +
                                     ": cannot tell the password from the host in " + c.shown +
                                     " (write \"/\", \"?\" and \"#\" in a password as %2F, %3F and %23)");
      EXPECT_THAT(workspace.applied(), ElementsAre("first: " + servers().first + "\n"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordTest, ::testing::ValuesIn(passwordCases()),
                         [](const auto& info) { return info.param.name; });

// A URI that cannot be read fails at its turn, with the text it always had:
// the repository before it is deployed, and its checkout line is printed.
TEST(UnreadableUri, FailsAtItsTurnAfterTheRepositoriesBeforeIt) {
  servers();
  struct Case {
    std::string uri;
    std::string shown;
  } cases[] = {
      {"git://127.0.0.1:1/shop.git", "git://127.0.0.1:1/shop.git"},
      {std::string("ftp://deploy:") + kSecret + "@127.0.0.1:1/shop.git", "ftp://deploy:xxxxx@127.0.0.1:1/shop.git"},
  };
  for (const Case& c : cases) {
    for (bool cached : {true, false}) {
      SCOPED_TRACE(c.uri + (cached ? " through the object cache" : " without the object cache"));
      Workspace workspace(c.uri, cached);
      Outcome outcome = workspace.run();
      EXPECT_EQ(outcome.exitStatus, 1);
      EXPECT_EQ(outcome.output, world().http().url("first.git") + " refs/remotes/origin/master\n" + c.shown +
                                    " refs/remotes/origin/master\n");
      auto messages = outcome.logMessages();
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back(),
                "Failure while cloning files for " + c.shown + ": unsupported URL protocol: " + c.shown);
      EXPECT_THAT(outcome.errors, Not(HasSubstr(kSecret)));
      EXPECT_THAT(workspace.applied(), ElementsAre("first: " + servers().first + "\n"));
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
