// Whole deployment runs of the built binary with configured repositories:
// served by real Git servers on 127.0.0.1, remembered in a real redis-server,
// applied through the recording kubectl stand-in.
//
// The suite runs twice (see CMakeLists.txt), with the same expectations:
// QUORVANE_E2E_CACHE=cold gives every run an empty object cache of its own;
// =warm gives all runs one cache that is brought up to date with every
// configured repository right before each run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>

#include "world/binary.h"
#include "world/kubectl_standin.h"
#include "world/redis_server.h"
#include "world/servers.h"
#include "world/source_repo.h"
#include "world/temp_dir.h"
#include "world/workspace.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Whether a file below `root` (names included) holds `text`.
bool anyFileHolds(const std::filesystem::path& root, const std::string& text) {
  // The iterator does not follow directory symlinks, and it throws if `root` does not exist, so a
  // wrong path fails the test instead of passing as "not found".
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // The whole path is searched, `root` included, so `text` must not occur in the path of `root`
    // itself.
    if (entry.path().string().find(text) != std::string::npos) return true;
    if (entry.is_regular_file() && readText(entry.path()).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Fixture for the runs below. Every test starts with one local manifest in the working directory,
// and its applies are read through newApplies(), which takes what newCalls() returns and keeps the
// apply calls.
class RepositoriesTest : public TwoRepositoriesTest {
 protected:
  RepositoriesTest() {
    useObjectCache();
    // Rendered for namespace dev this gives "local: dev\n", the first entry of the expected apply
    // lists below. It is applied on every successful run, whatever the repositories do.
    write("k8s/local.yaml", "local: {{.NAMESPACE}}\n");
  }

  // The applied manifests since the last call, each as its rendered text.
  std::vector<std::string> newApplies() {
    std::vector<std::string> texts;
    // Calls other than apply are consumed here too, so a test cannot look for them through
    // newCalls() afterwards.
    for (const KubectlStandIn::Call& call : newCalls()) {
      // An apply without a file text still takes a place in the list, so it shows up as a mismatch
      // instead of vanishing.
      if (isApply(call)) texts.push_back(call.file.value_or("<missing>"));
    }
    return texts;
  }

  // The deployed commit recorded for a repository, under the key "quorvane/<namespace>/<uri>". A
  // key that does not exist reads as "(nil)", which the tests compare against.
  std::string stored(const std::string& namespaceName, const std::string& uri) const {
    return world().redisValue("quorvane/" + namespaceName + "/" + uri);
  }
};

// TAG becomes the full hash of the deployed commit and NAMESPACE the target namespace, so the
// applied text proves which commit was rendered.
const std::string kManifest = "image: app:{{.TAG}}\nnamespace: {{.NAMESPACE}}\n";

// Five runs against the same Redis, each building on the entries the one before left. Their order
// matters, and the exit status is asserted so that a failed run ends the test at its cause.
TEST_F(RepositoriesTest, FirstRunDeploysHeadsThenRepositoriesStayPinnedUntilAnUpdateMovesOne) {
  // README lies outside k8s/, so it must not appear among the applied manifests.
  std::string api1 = api_->commit({{"k8s/deploy.yaml", kManifest}, {"README", "api\n"}});
  std::string web1 = web_->commit({{"k8s/a.yaml", "a {{.TAG}}\n"}, {"k8s/b.yaml", "b\n"}});
  writeTwoRepositories();

  // First deployment: every manifest at the head of master, with TAG set.
  Outcome first = deploy();
  ASSERT_EQ(first.exitStatus, 0) << first.errors;
  // The local folder comes first, then the repositories in configuration order, and within one
  // repository the files by name.
  EXPECT_THAT(newApplies(), ElementsAre("local: dev\n", "image: app:" + api1 + "\nnamespace: dev\n",
                                        "a " + web1 + "\n", "b\n"));
  EXPECT_THAT(first.logMessages(),
              ::testing::IsSupersetOf({url("api") + " " + api1 + " deploy.yaml",
                                       url("web") + " " + web1 + " a.yaml"}));
  // The output tells where the commit came from: the reference name when a branch was resolved, or
  // the hash when the store supplied it, as in the second run.
  EXPECT_EQ(first.output, url("api") + " refs/remotes/origin/master\n" + url("web") +
                              " refs/remotes/origin/master\n");
  EXPECT_EQ(stored("dev", url("api")), api1);
  EXPECT_EQ(stored("dev", url("web")), web1);

  // New commits on master do not move anything by themselves.
  std::string api2 = api_->commit({{"k8s/deploy.yaml", "v2 {{.TAG}}\n"}});
  // Stays undeployed until the fifth run asks for master of web.
  std::string web2 = web_->commit({{"k8s/b.yaml", "b2\n"}});
  Outcome second = deploy();
  ASSERT_EQ(second.exitStatus, 0) << second.errors;
  EXPECT_THAT(newApplies(), ElementsAre("local: dev\n"));
  // Still the stored hashes, although master of both repositories has moved on.
  EXPECT_EQ(second.output, url("api") + " " + api1 + "\n" + url("web") + " " + web1 + "\n");
  EXPECT_EQ(stored("dev", url("api")), api1);

  // An update request moves the named repository only, and it stays there.
  Outcome third = deploy({{"DEPLOY_REPO", "api"}, {"DEPLOY_REF", api2}});
  ASSERT_EQ(third.exitStatus, 0) << third.errors;
  EXPECT_THAT(newApplies(), ElementsAre("local: dev\n", "v2 " + api2 + "\n"));
  EXPECT_EQ(stored("dev", url("api")), api2);
  EXPECT_EQ(stored("dev", url("web")), web1);

  Outcome fourth = deploy();
  ASSERT_EQ(fourth.exitStatus, 0) << fourth.errors;
  // The request of the third run is gone, but its result was stored, so api stays at api2 and has
  // nothing to apply.
  EXPECT_THAT(newApplies(), ElementsAre("local: dev\n"));
  EXPECT_EQ(stored("dev", url("api")), api2);

  // An update by reference name.
  Outcome fifth = deploy({{"DEPLOY_REPO", "web"}, {"DEPLOY_REF", "refs/remotes/origin/master"}});
  ASSERT_EQ(fifth.exitStatus, 0) << fifth.errors;
  // The second commit of web changed b.yaml alone, yet a.yaml is applied again with the new TAG: a
  // move applies the whole folder at the new commit, not the difference.
  EXPECT_THAT(newApplies(), ElementsAre("local: dev\n", "a " + web2 + "\n", "b2\n"));
  EXPECT_EQ(stored("dev", url("web")), web2);
}

// The table shows which source decides the commit of api: an update request naming it, then the
// configured commit, then the stored hash, then the default branch. A full hash from the
// configuration or the store applies nothing; a reference name or an effective update applies the
// manifests.
TEST_F(RepositoriesTest, ConfiguredCommitsAndTheCaseTable) {
  // The two commits differ in text as well as in hash, so "x" or "y" shows that the files really
  // came from the commit that TAG names.
  std::string api1 = api_->commit({{"k8s/x.yaml", "x {{.TAG}}\n"}});
  std::string api2 = api_->commit({{"k8s/x.yaml", "y {{.TAG}}\n"}});
  api_->tag("v2");
  std::string web1 = web_->commit({{"k8s/w.yaml", "w {{.TAG}}\n"}});

  struct Case {
    std::string name;
    std::string commit;                                  // configured Commit of api
    std::map<std::string, std::optional<std::string>> environment;
    bool redis;
    std::string storedBefore;                            // api's entry before the run
    std::vector<std::string> expectedApis;               // api manifests applied
    std::string expectedStored;                          // api's entry after the run
  };
  // For example, "update over a pinned hash" configures api1 and requests api2: the request wins,
  // "y" is applied with TAG api2, and api2 is stored. Requesting api1 over a configured api1
  // changes nothing, so nothing is applied, but api1 is still stored. A request with an empty ref
  // counts as no request.
  const Case cases[] = {
      {"full hash pinned: nothing applied", api1, {}, true, "", {}, api1},
      {"reference name: applied every run", "refs/tags/v2", {}, true, api1, {"y " + api2 + "\n"}, api2},
      {"stored hash: nothing applied", "", {}, true, api1, {}, api1},
      {"nothing stored: default branch", "", {}, true, "", {"y " + api2 + "\n"}, api2},
      {"no store: default branch every run", "", {}, false, "", {"y " + api2 + "\n"}, ""},
      {"update names it: applied", "", {{"DEPLOY_REPO", "api"}, {"DEPLOY_REF", api1}}, true, api2,
       {"x " + api1 + "\n"}, api1},
      {"update equal to configured commit: nothing applied", api1,
       {{"DEPLOY_REPO", "api"}, {"DEPLOY_REF", api1}}, true, "", {}, api1},
      {"update over a pinned hash", api1, {{"DEPLOY_REPO", "api"}, {"DEPLOY_REF", api2}}, true, "",
       {"y " + api2 + "\n"}, api2},
      {"update names another repository", "", {{"DEPLOY_REPO", "other"}, {"DEPLOY_REF", api1}},
       true, api2, {}, api2},
      {"update without a ref", "", {{"DEPLOY_REPO", "api"}, {"DEPLOY_REF", ""}}, true, api2, {},
       api2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)world().redis().command({"flushall"});
    // An empty value means that no entry exists, which is not the same as storing an empty string.
    if (!c.storedBefore.empty()) {
      (void)world().redis().command({"set", "quorvane/dev/" + url("api"), c.storedBefore});
    }
    (void)world().redis().command({"set", "quorvane/dev/" + url("web"), web1});
    // The commit line is left out altogether when the case has none. web is always configured
    // second, and its entry is seeded with its head, so with Redis it contributes no applies.
    writeConfig("- name: api\n  uri: " + url("api") +
                (c.commit.empty() ? "" : "\n  commit: " + c.commit) + "\n- name: web\n  uri: " +
                url("web") + "\n");
    // Drains what was recorded so far, so the comparison below sees this run alone.
    newApplies();
    // The run without a store passes no -redis, so the entries seeded above are out of its reach.
    Outcome outcome = c.redis ? deploy(c.environment) : run({"-config", "config.yaml"}, c.environment);
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
    std::vector<std::string> expected = {"local: dev\n"};
    expected.insert(expected.end(), c.expectedApis.begin(), c.expectedApis.end());
    // Without the store web is not pinned either, so its head is applied after the manifests of
    // api.
    if (!c.redis) expected.push_back("w " + web1 + "\n");
    EXPECT_EQ(newApplies(), expected);
    if (c.redis) {
      EXPECT_EQ(stored("dev", url("api")), c.expectedStored);
    } else {
      // The seeding left api without an entry, so "(nil)" shows that this run wrote none.
      EXPECT_EQ(stored("dev", url("api")), "(nil)");
    }
  }
}

TEST_F(RepositoriesTest, TwoRepositoriesWithTheUpdatedNameBothMove) {
  // This is the only commit of api, so master already equals the stored hash. The request still
  // applies it, because it asks by reference name.
  std::string api1 = api_->commit({{"k8s/x.yaml", "api {{.TAG}}\n"}});
  std::string web1 = web_->commit({{"k8s/x.yaml", "web {{.TAG}}\n"}});
  std::string web2 = web_->commit({{"k8s/x.yaml", "web2 {{.TAG}}\n"}});
  (void)world().redis().command({"set", "quorvane/dev/" + url("api"), api1});
  (void)world().redis().command({"set", "quorvane/dev/" + url("web"), web1});
  // The third entry has no name, so the request cannot name it; it shares
  // its state entry with the second, which the second has just moved.
  writeConfig("- name: same\n  uri: " + url("api") + "\n- name: same\n  uri: " +
              url("web") + "\n- uri: " + url("web") + "\n");
  Outcome outcome = deploy({{"DEPLOY_REPO", "same"}, {"DEPLOY_REF", "refs/remotes/origin/master"}});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  // The third entry adds no apply: by the time it is handled, the store already holds web2 for its
  // address.
  EXPECT_THAT(newApplies(),
              ElementsAre("local: dev\n", "api " + api1 + "\n", "web2 " + web2 + "\n"));
  // The third line shows a hash rather than the reference, since that entry took its commit from
  // the store.
  EXPECT_EQ(outcome.output, url("api") + " refs/remotes/origin/master\n" + url("web") +
                                " refs/remotes/origin/master\n" + url("web") + " " + web2 + "\n");
  EXPECT_EQ(stored("dev", url("web")), web2);
}

// Repositories are handled one after the other and recorded as each one finishes, so the failure
// of web leaves the entry of api in place.
TEST_F(RepositoriesTest, AFailingRepositoryStopsTheRunAndKeepsEarlierEntries) {
  std::string api1 = api_->commit({{"k8s/x.yaml", "api\n"}});
  web_->commit({{"k8s/x.yaml", "web\n"}});
  writeTwoRepositories();
  // Existing content that the failed run must leave as it is.
  write("artifact.yaml", "old\n");
  // A short hash names no commit.
  Outcome outcome = deploy({{"DEPLOY_REPO", "web"}, {"DEPLOY_REF", api1.substr(0, 12)}},
                           {"-artifact", "artifact.yaml"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.logMessages().back(),
            "Failure while cloning files for " + url("web") + ": Could not find commit");
  EXPECT_EQ(stored("dev", url("api")), api1);
  EXPECT_EQ(stored("dev", url("web")), "(nil)");
  EXPECT_EQ(readText(workDir() / "artifact.yaml"), "old\n");
}

TEST_F(RepositoriesTest, AFailedApplyShowsTheFileAndStopsBeforeRecording) {
  api_->commit({{"k8s/1.yaml", "one\n"}, {"k8s/2.yaml", "two {{.TAG}}\n"}, {"k8s/3.yaml", "three\n"}});
  writeConfig("- name: api\n  uri: " + url("api") + "\n");
  // Counting the applies: local.yaml is 1, 1.yaml is 2 and 2.yaml is 3, so the failure hits the
  // middle file of the repository.
  kubectl().script("apply", "status", "1", 3);  // the local manifest is apply 1
  kubectl().script("apply", "stdout", "error: bad manifest\n", 3);
  Outcome outcome = deploy();
  EXPECT_EQ(outcome.exitStatus, 1);
  auto messages = outcome.logMessages();
  // Guards the indexing from the end below; with fewer messages the unsigned subtraction would
  // wrap around.
  ASSERT_GE(messages.size(), 4u);
  // The rendered file lies in baseDir under a name of 40 hex digits followed by 9 decimal digits.
  // regex_match has to cover the whole message, so extra text on either side fails as well.
  std::regex rendered("Command 'kubectl -n dev apply -f " + baseDir() +
                      "[0-9a-f]{40}[0-9]{9}' returned with non-zero code: exit status 1");
  EXPECT_TRUE(std::regex_match(messages[messages.size() - 4], rendered)) << messages[messages.size() - 4];
  EXPECT_EQ(messages[messages.size() - 3], "Failed to apply file:");
  // The message shows the manifest as committed, with its placeholder, not the rendered text
  // handed to kubectl.
  EXPECT_EQ(messages[messages.size() - 2], "two {{.TAG}}");
  EXPECT_EQ(messages.back(),
            "Failure while cloning files for " + url("api") + ": exit status 1");
  // local.yaml, 1.yaml and the failing 2.yaml; 3.yaml is not reached.
  EXPECT_EQ(newApplies().size(), 3u);
  // Although 1.yaml was applied, no commit is recorded: an entry stands for a repository whose
  // manifests all went through.
  EXPECT_EQ(stored("dev", url("api")), "(nil)");
}

TEST_F(RepositoriesTest, ClearStateForgetsOneNamespaceOnly) {
  std::string api1 = api_->commit({{"k8s/x.yaml", "x\n"}});
  writeConfig("- name: api\n  uri: " + url("api") + "\n");
  // Both runs deploy the same repository, and only the namespace part of the key keeps their
  // entries apart.
  ASSERT_EQ(deploy({}, {"-namespace", "dev"}).exitStatus, 0);
  ASSERT_EQ(deploy({}, {"-namespace", "dev2"}).exitStatus, 0);
  EXPECT_EQ(stored("dev", url("api")), api1);

  // No -config is given: clearing needs just the namespace and the server. The -artifact flag is
  // accepted but writes no file, as checked below.
  Outcome cleared = run({"-clear-state", "-namespace", "dev", "-redis", world().redis().address(),
                         "-artifact", "artifact.yaml"});
  EXPECT_EQ(cleared.exitStatus, 0) << cleared.errors;
  EXPECT_THAT(cleared.logMessages(), ElementsAre("Removing: quorvane/dev/" + url("api")));
  EXPECT_EQ(stored("dev", url("api")), "(nil)");
  EXPECT_EQ(stored("dev2", url("api")), api1);
  EXPECT_FALSE(std::filesystem::exists(workDir() / "artifact.yaml"));

  // Clearing an empty namespace says nothing and succeeds.
  Outcome again = run({"--clear-state=true", "--namespace=dev", "--redis=" + world().redis().address()});
  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_THAT(again.logMessages(), IsEmpty());
}

TEST_F(RepositoriesTest, ClearStateNeedsRedisAndANamespace) {
  struct Case {
    std::vector<std::string> arguments;
    std::string fatal;
  };
  // An empty `fatal` means that only the quoted namespace is looked for in the message. The second
  // case names a server address, yet the missing namespace is what gets reported. Taken as a key
  // pattern, "*" would reach the entries of all namespaces, so it has to be refused.
  const Case cases[] = {
      {{"-clear-state", "-namespace", "dev"}, "-clear-state needs -redis: the Redis server whose state to clear"},
      {{"-clear-state", "-redis", "127.0.0.1:1"}, "-clear-state needs -namespace: the namespace whose state to clear"},
      {{"-clear-state", "-redis", "127.0.0.1:1", "-namespace", "*"}, ""},
  };
  for (const Case& c : cases) {
    Outcome outcome = run(c.arguments);
    EXPECT_EQ(outcome.exitStatus, 1);
    // Asserted, not expected, because the checks below read element 0.
    ASSERT_EQ(outcome.logMessages().size(), 1u) << outcome.errors;
    if (!c.fatal.empty()) {
      EXPECT_EQ(outcome.logMessages()[0], c.fatal);
    } else {
      EXPECT_THAT(outcome.logMessages()[0], HasSubstr("\"*\""));
    }
    EXPECT_THAT(kubectl().calls(), IsEmpty());
  }
}

TEST_F(RepositoriesTest, RedisFailures) {
  api_->commit({{"k8s/x.yaml", "x\n"}});
  web_->commit({{"k8s/x.yaml", "x\n"}});
  writeTwoRepositories();

  // Unreachable at start: nothing runs.
  int closed = freePort();
  // The port was free a moment ago, so nothing should be listening and the connection is refused
  // at once.
  Outcome refused = run({"-config", "config.yaml", "-redis", "127.0.0.1:" + std::to_string(closed)});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_THAT(refused.logMessages(),
              ElementsAre("Failed to connect to redis: dial tcp 127.0.0.1:" +
                          std::to_string(closed) + ": connection refused"));
  EXPECT_THAT(kubectl().calls(), IsEmpty());

  // A server that never answers: the run ends after the read time-out.
  auto silent = SilentServer::start();
  ASSERT_TRUE(silent.has_value());
  auto started = std::chrono::steady_clock::now();
  Outcome hung = run({"-config", "config.yaml", "-redis",
                      "127.0.0.1:" + std::to_string((*silent)->port())});
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(hung.exitStatus, 1);
  EXPECT_THAT(hung.logMessages(), ElementsAre("Failed to connect to redis: i/o timeout"));
  // A loose upper bound: it shows that the run gives up by itself, without fixing the exact
  // time-out.
  EXPECT_LT(seconds, 20);

  // A server stopped in the middle of the run: the repository being deployed
  // is not recorded as deployed, and the run stops.
  auto doomed = RedisServer::start();
  // A server of its own, so that killing it leaves the shared one running for other tests.
  ASSERT_TRUE(doomed.has_value());
  // The script reads redis.pid when it runs, so that file can be written afterwards, once the
  // process id is known from the server's INFO reply.
  temp().write("kill-redis", "kill -9 $(cat " + (temp().path() / "redis.pid").string() + ")\n");
  auto pid = (*doomed)->command({"info", "server"});
  ASSERT_TRUE(pid.has_value());
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*pid, match, std::regex("process_id:([0-9]+)")));
  temp().write("redis.pid", match[1].str());
  // Apply 1 is the local manifest and apply 2 is x.yaml of api, so the server dies after the run
  // has connected and before the commit of api is recorded.
  kubectl().script("apply", "run", readText(temp().path() / "kill-redis"), 2);
  Outcome stopped = run({"-config", "config.yaml", "-redis", (*doomed)->address()});
  EXPECT_EQ(stopped.exitStatus, 1);
  EXPECT_THAT(stopped.logMessages().back(),
              HasSubstr("Failed to record the deployed commit of " + url("api") + " in redis: "));
}

TEST_F(RepositoriesTest, SshRemotesAndPasswordsNeverShown) {
  std::string api1 = api_->commit({{"k8s/x.yaml", "ssh {{.TAG}}\n"}});
  std::string web1 = web_->commit({{"k8s/x.yaml", "http {{.TAG}}\n"}});
  std::string sshUrl = world().ssh().url(world().repoPath(repositoryName("api")));
  // The same repository address twice: with the real password for the configuration, and with
  // "xxxxx" in its place, the form expected wherever the run shows or stores it. The user name
  // stays visible.
  std::string privateUrl = world().privateHttp().url(repositoryName("web") + ".git", "deploy:s3cret");
  std::string shownPrivate = world().privateHttp().url(repositoryName("web") + ".git", "deploy:xxxxx");
  writeConfig("- name: api\n  uri: " + sshUrl + "\n- name: web\n  uri: " + privateUrl + "\n");
  Outcome outcome = deploy({}, {"-artifact", "artifact.yaml"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(newApplies(), ElementsAre("local: dev\n", "ssh " + api1 + "\n", "http " + web1 + "\n"));
  EXPECT_THAT(outcome.errors + outcome.output, Not(HasSubstr("s3cret")));
  EXPECT_THAT(outcome.logMessages(), ::testing::Contains(shownPrivate + " " + web1 + " x.yaml"));
  std::string artifact = readText(workDir() / "artifact.yaml");
  EXPECT_THAT(artifact, Not(HasSubstr("s3cret")));
  EXPECT_THAT(artifact, HasSubstr("uri: " + shownPrivate + "\n"));
  // The state key is built from the masked address too, which keeps the password out of Redis.
  EXPECT_EQ(stored("dev", shownPrivate), web1);
  auto keys = world().redis().command({"keys", "*"});
  ASSERT_TRUE(keys.has_value());
  EXPECT_THAT(*keys, Not(HasSubstr("s3cret")));
  // Nor in any file the run left: the work directories and the cache.
  EXPECT_FALSE(anyFileHolds(baseDir(), "s3cret"));
  EXPECT_FALSE(anyFileHolds(cacheOfLastRun(), "s3cret"));
}

TEST_F(RepositoriesTest, ArtifactRecordsTheWorkingCopyAndEveryRepository) {
  std::string api1 = api_->commit({{"k8s/x.yaml", "x\n"}});
  std::string web1 = web_->commit({{"k8s/x.yaml", "x\n"}});
  // The working directory is itself a Git working copy named "app".
  SourceRepo working(temp().path().string(), "app");
  std::string head = working.commit({{"k8s/local.yaml", "app\n"}});
  // The artifact takes the address of the working copy from its origin remote, so this value must
  // come back unchanged.
  working.git({"remote", "set-url", "origin", "git@example.com:team/app.git"});
  // The artifact names it after its directory.
  const std::filesystem::path app = temp().path() / "app";
  std::filesystem::rename(working.workTree(), app);
  // The quotes make "true" a string; unquoted, YAML would read a boolean. The artifact has to
  // quote it again for the same reason. The second repository has no name, and its artifact entry
  // must leave the name out.
  temp().write("app/config.yaml", "baseDir: " + baseDir() + "\nkubernetesFolder: k8s/\n" +
                                      "repositories:\n- name: \"true\"\n  uri: " + url("api") +
                                      "\n- uri: " + url("web") + "\n");
  // Reused for all three runs below. The relative paths are resolved in `app`, so out/ has to
  // exist there.
  Invocation invocation =
      runInvocation(kubectl(), {"-config", "config.yaml", "-artifact", "out/artifact.yaml"}, app);

  // A missing directory for the artifact is a failed run.
  Outcome missing = runQuorvane(invocation);
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_THAT(missing.logMessages().back(), HasSubstr("out/artifact.yaml"));

  std::filesystem::create_directories(app / "out");
  Outcome outcome = runQuorvane(invocation);
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  // The working copy comes first with its checked-out commit, then the repositories in
  // configuration order with the commits deployed. The folder keeps its trailing slash as
  // configured.
  EXPECT_EQ(readText(app / "out/artifact.yaml"),
            "repositories:\n"
            "- name: app\n"
            "  uri: git@example.com:team/app.git\n"
            "  commit: " + head + "\n"
            "- name: \"true\"\n"
            "  uri: " + url("api") + "\n"
            "  commit: " + api1 + "\n"
            "- uri: " + url("web") + "\n"
            "  commit: " + web1 + "\n"
            "kubernetesFolder: k8s/\n");
  // The mask drops the file type and special bits, leaving just the read, write and execute bits
  // to compare.
  EXPECT_EQ(std::filesystem::status(app / "out/artifact.yaml").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // A .git file (a linked working tree) cannot be read: the run stops.
  std::filesystem::rename(app / ".git", temp().path() / "moved.git");
  temp().write("app/.git", "gitdir: ../moved.git\n");
  // Removes the artifact of the successful run, so that its absence below says something about the
  // linked run.
  std::filesystem::remove(app / "out/artifact.yaml");
  Outcome linked = runQuorvane(invocation);
  EXPECT_EQ(linked.exitStatus, 1);
  EXPECT_FALSE(std::filesystem::exists(app / "out/artifact.yaml"));
}

// The working directory is no Git working copy here and no repositories are configured, so the
// list is written as an explicit empty one. The folder is not configured either, and "k8s" is its
// default.
TEST_F(RepositoriesTest, EmptyArtifactWhenThereIsNothingButTheLocalFolder) {
  write("config.yaml", "baseDir: " + baseDir() + "\n");
  Outcome outcome = run({"-config", "config.yaml", "-artifact", "a.yaml"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_EQ(readText(workDir() / "a.yaml"), "repositories: []\nkubernetesFolder: k8s\n");
}

}  // namespace
}  // namespace quorvane::testing
