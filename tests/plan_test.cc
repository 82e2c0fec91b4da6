// Dry runs of the built binary (-dry-run): repositories served over HTTP by a
// real Git server, state in a real redis-server, the cluster played by the
// recording kubectl stand-in. A dry run must change nothing: no create, no
// apply, every Redis key byte for byte as before, no artifact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class PlanTest : public TwoRepositoriesTest {
 protected:
  PlanTest() { write("k8s/local.yaml", "local: {{.NAMESPACE}}\n"); }

  std::string key(const std::string& name) const { return "quorvane/dev/" + url(name); }

  // A run with -redis and -dry-run, then `more`.
  Outcome dryRun(const Environment& environment = {}, std::vector<std::string> more = {}) const {
    more.insert(more.begin(), "-dry-run");
    return deploy(environment, std::move(more));
  }

  // The kinds of the kubectl calls since the last call ("get", "diff", ...),
  // and the -f files handed to diff.
  struct Calls {
    std::vector<std::string> kinds;
    std::vector<std::string> diffed;
  };
  Calls newKinds() {
    Calls result;
    for (const KubectlStandIn::Call& call : newCalls()) {
      const auto& arguments = call.arguments;
      std::string kind = arguments.size() > 2 && arguments[0] == "-n" ? arguments[2] : arguments[0];
      result.kinds.push_back(kind);
      if (kind == "diff") result.diffed.push_back(call.file.value_or("<missing>"));
    }
    return result;
  }

  static std::vector<std::string> planLines(const Outcome& outcome) {
    std::vector<std::string> lines;
    for (const std::string& message : outcome.logMessages()) {
      if (message.starts_with("Plan: ")) lines.push_back(message);
    }
    return lines;
  }

  std::size_t renderedFiles() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(baseDir())) {
      if (entry.is_regular_file()) ++count;
    }
    return count;
  }

};

TEST_F(PlanTest, UsageListsTheOptionInItsSortedPlace) {
  Outcome outcome = run({"-h"});
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_THAT(outcome.errors,
              HasSubstr("  -config string\n    \tConfig file\n"
                        "  -dry-run\n    \tShow what a deployment would change, changing nothing\n"
                        "  -import-state string\n"));
}

// A first deployment into a namespace that does not exist yet: nothing can be
// compared, so every manifest is rendered and counts as a change, and every
// repository moves from nothing.
TEST_F(PlanTest, FirstDeploymentIntoAMissingNamespace) {
  std::string api1 = api_->commit({{"k8s/deploy.yaml", "image: api:{{.TAG}}\n"}});
  std::string web1 = web_->commit({{"k8s/a.yaml", "a {{.TAG}}\n"}, {"k8s/b.yaml", "b\n"}});
  writeTwoRepositories();
  (void)world().redis().command({"set", "quorvane/other/" + url("api"), "kept"});
  auto before = world().redisSnapshot();

  Outcome outcome = dryRun({}, {"-artifact", "artifact.yaml"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(outcome.logMessages(),
              ElementsAre("Namespace: dev", "Would create namespace dev", "./k8s/local.yaml",
                          url("api") + " " + api1 + " deploy.yaml",
                          "Plan: " + url("api") + " (none) -> " + api1,
                          url("web") + " " + web1 + " a.yaml", url("web") + " " + web1 + " b.yaml",
                          "Plan: " + url("web") + " (none) -> " + web1,
                          "Not writing the artifact artifact.yaml: dry run",
                          "Plan: 4 of 4 manifests would change; 2 of 2 repositories would move"));
  EXPECT_THAT(newKinds().kinds, ElementsAre("get"));
  EXPECT_EQ(renderedFiles(), 4u);
  EXPECT_EQ(world().redisSnapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(workDir() / "artifact.yaml"));
}

// After a real deployment: a dry run with nothing to do, then one with an
// update request that moves one repository. Each diff sees the manifest as
// the real run would apply it.
TEST_F(PlanTest, NothingToDoThenAnUpdateThatMovesOneRepository) {
  std::string api1 = api_->commit({{"k8s/deploy.yaml", "image: api:{{.TAG}}\n"}});
  std::string web1 = web_->commit({{"k8s/w.yaml", "web\n"}});
  writeTwoRepositories();
  ASSERT_EQ(deploy().exitStatus, 0);
  newKinds();
  std::string api2 = api_->commit({{"k8s/deploy.yaml", "image: api2:{{.TAG}}\n"}});
  auto before = world().redisSnapshot();
  ASSERT_EQ(before.size(), 2u);

  Outcome idle = dryRun();
  ASSERT_EQ(idle.exitStatus, 0) << idle.errors;
  EXPECT_THAT(planLines(idle),
              ElementsAre("Plan: " + url("api") + " " + api1 + " (unchanged)",
                          "Plan: " + url("web") + " " + web1 + " (unchanged)",
                          "Plan: 0 of 1 manifests would change; 0 of 2 repositories would move"));
  Calls calls = newKinds();
  EXPECT_THAT(calls.kinds, ElementsAre("get", "diff"));
  EXPECT_THAT(calls.diffed, ElementsAre("local: dev\n"));
  EXPECT_EQ(world().redisSnapshot(), before);

  // The local manifest is unchanged (status 0), api's differs (status 1);
  // diff calls are counted across runs, so api's is the third.
  kubectl().script("diff", "status", "1", 3);
  kubectl().script("diff", "stdout", "-  image: api:old\n+  image: api2:new\n", 3);
  Outcome update = dryRun({{"DEPLOY_REPO", "api"}, {"DEPLOY_REF", api2}});
  ASSERT_EQ(update.exitStatus, 0) << update.errors;
  EXPECT_THAT(update.logMessages(), Contains("-  image: api:old\n+  image: api2:new"));
  EXPECT_THAT(planLines(update),
              ElementsAre("Plan: " + url("api") + " " + api1 + " -> " + api2,
                          "Plan: " + url("web") + " " + web1 + " (unchanged)",
                          "Plan: 1 of 2 manifests would change; 1 of 2 repositories would move"));
  calls = newKinds();
  EXPECT_THAT(calls.kinds, ElementsAre("get", "diff", "diff"));
  EXPECT_THAT(calls.diffed, ElementsAre("local: dev\n", "image: api2:" + api2 + "\n"));
  EXPECT_EQ(world().redisSnapshot(), before);

  // The real run that follows still starts from the stored commits.
  ASSERT_EQ(deploy({{"DEPLOY_REPO", "api"}, {"DEPLOY_REF", api2}}).exitStatus, 0);
  EXPECT_EQ(world().redisValue(key("api")), api2);
}

// FROM is what the store holds, also where the policy does not read it
// (update request, configured commit); without -redis it is "(none)".
TEST_F(PlanTest, PlanLinesFollowThePolicy) {
  std::string api1 = api_->commit({{"k8s/x.yaml", "x {{.TAG}}\n"}});
  std::string api2 = api_->commit({{"k8s/x.yaml", "y {{.TAG}}\n"}});
  api_->tag("v2");
  kubectl().addNamespace("dev");
  struct Case {
    std::string name;
    std::string commit;  // configured Commit
    std::map<std::string, std::optional<std::string>> environment;
    bool redis;
    std::string stored;               // before the run
    std::string planLine;             // {A1}, {A2}: the hashes
    std::vector<std::string> diffed;  // api's manifests compared
  };
  const std::map<std::string, std::optional<std::string>> toApi1 = {{"DEPLOY_REPO", "api"},
                                                                    {"DEPLOY_REF", api1}};
  const Case cases[] = {
      {"pinned hash, nothing stored", api1, {}, true, "", "(none) -> {A1}", {}},
      {"pinned hash, another stored", api1, {}, true, api2, "{A2} -> {A1}", {}},
      {"reference name", "refs/tags/v2", {}, true, api2, "{A2} (unchanged)", {"y {A2}\n"}},
      {"update over a stored commit", "", toApi1, true, api2, "{A2} -> {A1}", {"x {A1}\n"}},
      {"update to the pinned hash", api1, toApi1, true, api1, "{A1} (unchanged)", {}},
      {"no store", "", {}, false, api1, "(none) -> {A2}", {"y {A2}\n"}},
  };
  auto hashes = [&](std::string text) {
    for (auto [mark, hash] : {std::pair{"{A1}", api1}, std::pair{"{A2}", api2}}) {
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 4, hash);
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)world().redis().command({"flushall"});
    if (!c.stored.empty()) (void)world().redis().command({"set", key("api"), c.stored});
    auto before = world().redisSnapshot();
    writeConfig("- name: api\n  uri: " + url("api") +
                (c.commit.empty() ? "" : "\n  commit: " + c.commit) + "\n");
    Outcome outcome = c.redis ? dryRun(c.environment)
                              : run({"-config", "config.yaml", "-dry-run"}, c.environment);
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
    auto lines = planLines(outcome);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Plan: " + url("api") + " " + hashes(c.planLine));
    bool moves = c.planLine.find("->") != std::string::npos;
    EXPECT_EQ(lines[1], "Plan: 0 of " + std::to_string(1 + c.diffed.size()) +
                            " manifests would change; " + (moves ? "1" : "0") +
                            " of 1 repositories would move");
    std::vector<std::string> expected = {"local: dev\n"};
    for (const std::string& text : c.diffed) expected.push_back(hashes(text));
    Calls calls = newKinds();
    EXPECT_THAT(calls.kinds, Each(AnyOf("get", "diff")));
    EXPECT_EQ(calls.diffed, expected);
    EXPECT_EQ(world().redisSnapshot(), before);
  }
}

// Two entries share a state key. In a real run the second reads what the
// first recorded; the plan must see the same, without writing it anywhere.
TEST_F(PlanTest, ALaterEntrySeesWhatAnEarlierOneWouldRecord) {
  std::string web1 = web_->commit({{"k8s/x.yaml", "web {{.TAG}}\n"}});
  std::string web2 = web_->commit({{"k8s/x.yaml", "web2 {{.TAG}}\n"}});
  (void)world().redis().command({"set", key("web"), web1});
  auto before = world().redisSnapshot();
  writeConfig("- name: web\n  uri: " + url("web") + "\n- uri: " + url("web") + "\n");
  Outcome outcome = dryRun({{"DEPLOY_REPO", "web"}, {"DEPLOY_REF", "refs/remotes/origin/master"}});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(planLines(outcome),
              ElementsAre("Plan: " + url("web") + " " + web1 + " -> " + web2,
                          "Plan: " + url("web") + " " + web2 + " (unchanged)",
                          "Plan: 2 of 2 manifests would change; 1 of 2 repositories would move"));
  EXPECT_EQ(outcome.output,
            url("web") + " refs/remotes/origin/master\n" + url("web") + " " + web2 + "\n");
  EXPECT_EQ(world().redisSnapshot(), before);
}

// A diff that cannot compare ends the run exactly as a failed apply does,
// with "diff" in the command line; nothing is recorded and no plan summary
// is given.
TEST_F(PlanTest, AFailedDiffEndsTheRunLikeAFailedApply) {
  api_->commit({{"k8s/x.yaml", "api {{.TAG}}\n"}});
  web_->commit({{"k8s/y.yaml", "web\n"}});
  writeTwoRepositories();
  struct Case {
    std::string name;
    int ordinal;         // which diff fails: 1 the local manifest, 3 web's
    std::string what, value;
    std::string content;  // the failed file's template
    std::string fatal;
  };
  const Case cases[] = {
      {"local, status 2", 1, "status", "2", "local: {{.NAMESPACE}}",
       "Failed to apply kubernetes config: exit status 2"},
      {"repository, killed", 3, "signal", "KILL", "web",
       "Failure while cloning files for " + url("web") + ": signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir records;
    KubectlStandIn kubectl(records.path());
    kubectl.addNamespace("dev");
    kubectl.script("diff", c.what, c.value, c.ordinal);
    kubectl.script("diff", "stdout", "error: cannot compare\n", c.ordinal);
    auto before = world().redisSnapshot();
    Outcome outcome = runQuorvane(runInvocation(
        kubectl,
        {"-config", "config.yaml", "-redis", world().redis().address(), "-dry-run", "-artifact", "artifact.yaml"},
        workDir()));
    EXPECT_EQ(outcome.exitStatus, 1);

    auto calls = kubectl.calls();
    ASSERT_EQ(calls.size(), 1u + c.ordinal);
    const std::string failedFile = calls.back().filePath;
    auto messages = outcome.logMessages();
    ASSERT_GE(messages.size(), 5u);
    std::vector<std::string> tail(messages.end() - 5, messages.end());
    std::string description = c.what == "status" ? "exit status 2" : "signal: killed";
    EXPECT_THAT(tail, ElementsAre("error: cannot compare",
                                  "Command 'kubectl -n dev diff -f " + failedFile +
                                      "' returned with non-zero code: " + description,
                                  "Failed to apply file:", c.content, c.fatal));
    for (const auto& call : calls) {
      EXPECT_THAT(call.arguments, Not(Contains(AnyOf("apply", "create"))));
    }
    EXPECT_EQ(world().redisSnapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(workDir() / "artifact.yaml"));
  }
}

TEST_F(PlanTest, ATemplateErrorEndsTheRunAsInARealRun) {
  write("k8s/local.yaml", "ok\n{{ToUpper .QUORVANE_UNSET_VARIABLE}}\n");
  write("config.yaml", "baseDir: " + baseDir() + "\n");
  // With the namespace missing nothing is compared, but the manifest is still
  // rendered, and fails to.
  for (bool namespaceExists : {false, true}) {
    if (namespaceExists) kubectl().addNamespace("dev");
    Outcome outcome = run({"-config", "config.yaml", "-dry-run"},
                          {{"QUORVANE_UNSET_VARIABLE", std::nullopt}});
    EXPECT_EQ(outcome.exitStatus, 1);
    auto messages = outcome.logMessages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[messages.size() - 3], "Failed to apply file:");
    EXPECT_THAT(messages.back(), StartsWith("Failed to apply kubernetes config: Failed to render "
                                            "template: template: config:2:"));
    EXPECT_THAT(newKinds().kinds, ElementsAre("get"));
  }
}

// Without a kubectl to ask, nothing can be planned: the dry run fails, as the
// real run would when creating the namespace, instead of planning every
// manifest as a change.
TEST_F(PlanTest, AKubectlThatCannotStartMakesNoPlan) {
  write("config.yaml", "baseDir: " + baseDir() + "\n");
  TempDir emptyBin;
  Outcome outcome = run({"-config", "config.yaml", "-dry-run"}, {{"PATH", emptyBin.path().string()}});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_THAT(outcome.logMessages(),
              ElementsAre("Namespace: dev",
                          "exec: \"kubectl\": executable file not found in $PATH"));
}

TEST_F(PlanTest, ClearStateDryRunListsTheKeysAndRemovesNothing) {
  std::string secret = world().http().url("x.git", "deploy:s3cret");
  for (const std::string& name :
       {"quorvane/dev/" + secret, key("api"), "quorvane/dev2/" + url("api")}) {
    (void)world().redis().command({"set", name, "0123"});
  }
  auto before = world().redisSnapshot();
  Outcome outcome = run(
      {"-clear-state", "-dry-run", "-namespace", "dev", "-redis", world().redis().address()});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(outcome.logMessages(),
              ::testing::UnorderedElementsAre(
                  "Would remove: quorvane/dev/" + world().http().url("x.git", "deploy:xxxxx"),
                  "Would remove: " + key("api")));
  EXPECT_THAT(outcome.errors, Not(HasSubstr("s3cret")));
  EXPECT_EQ(world().redisSnapshot(), before);
  EXPECT_THAT(kubectl().calls(), IsEmpty());
}

// A dry run changes nothing, so it takes no deployment lock: another run's
// lock neither stops it nor is touched by it. (The configuration's short
// lockWait turns a wrongly taken lock into a quick failure, not a hang.)
TEST_F(PlanTest, ADryRunNeitherWaitsForNorTakesTheDeploymentLock) {
  std::string api1 = api_->commit({{"k8s/deploy.yaml", "api\n"}});
  write("config.yaml", "baseDir: " + baseDir() + "\nlockWait: 1s\nrepositories:\n- uri: " +
                                    url("api") + "\n");
  const std::string holder = "host=elsewhere pid=4242 since=1700000000 token=0123456789abcdef";
  (void)world().redis().command({"set", "quorvane-lock/dev", holder, "px", "60000"});
  (void)world().redis().command({"set", key("api"), api1});
  auto before = world().redisSnapshot();

  Outcome planned = dryRun();
  EXPECT_EQ(planned.exitStatus, 0) << planned.errors;
  EXPECT_EQ(planLines(planned).back(), "Plan: 1 of 1 manifests would change; 0 of 1 repositories would move");
  Outcome listed = run({"-clear-state", "-dry-run", "-namespace", "dev", "-redis",
                        world().redis().address()});
  EXPECT_EQ(listed.exitStatus, 0) << listed.errors;
  EXPECT_THAT(listed.logMessages(), ElementsAre("Would remove: " + key("api")));
  EXPECT_EQ(world().redisSnapshot(), before);
  EXPECT_EQ(world().redisValue("quorvane-lock/dev"), holder);
}

}  // namespace
}  // namespace quorvane::testing
