// Repository URIs end to end, over the world's HTTP server: a URI that
// cannot be read fails at its turn, after the repositories before it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/binary.h"
#include "support/kubectl_standin.h"
#include "support/servers.h"
#include "support/source_repo.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What no password of the suite shows but in it.
constexpr const char* kSecret = "Sekr5";

// The suite's repositories.
struct Servers {
  Servers() {
    const std::string repos = world().repos().string();
    first = SourceRepo(repos, "first").commit({{"k8s/first.yaml", "first: {{.TAG}}\n"}});
  }
  std::string first;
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
