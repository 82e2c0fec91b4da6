// -prune and -plan FILE of the built binary: repositories served over HTTP by
// a real Git server, the inventory in a real redis-server, the cluster played
// by the recording kubectl stand-in. The stand-in answers the read of the
// candidates as a test scripts it (the second "get" of a run, after the
// namespace probe).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <map>

#include "world/binary.h"
#include "world/kube_answers.h"
#include "world/kubectl_standin.h"
#include "world/temp_dir.h"
#include "world/workspace.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// An object as a manifest writes it, and as the cluster answers for it.
struct Object {
  std::string apiVersion, kind, name;
  std::string namespaceName;  // in the manifest: as written; in the cluster: empty when
                              // cluster-scoped
};

std::string manifest(const std::vector<Object>& objects) {
  std::string text;
  for (const Object& object : objects) {
    if (!text.empty()) text += "---\n";
    text += "apiVersion: " + object.apiVersion + "\nkind: " + object.kind +
            "\nmetadata:\n  name: " + object.name + "\n";
    if (!object.namespaceName.empty()) text += "  namespace: " + object.namespaceName + "\n";
  }
  return text;
}

// kubectl's List for "get REF ... -o json" holding `objects`.
std::string listOf(const std::vector<Object>& objects) {
  std::vector<std::string> items;
  for (const Object& object : objects) {
    std::string metadata = R"("name":")" + object.name + "\"";
    if (!object.namespaceName.empty()) metadata += R"(,"namespace":")" + object.namespaceName + "\"";
    items.push_back(R"({"apiVersion":")" + object.apiVersion + R"(","kind":")" + object.kind +
                    R"(","metadata":{)" + metadata + "}}");
  }
  return listJson(items) + "\n";
}

const Object kSettings{"v1", "ConfigMap", "settings", ""};
const Object kApiDeployment{"apps/v1", "Deployment", "api", ""};
const Object kApiService{"v1", "Service", "api", ""};
const Object kWebConfig{"v1", "ConfigMap", "web", ""};
const Object kWebJob{"batch/v1", "CronJob", "web-report", ""};

class PruneTest : public TwoRepositoriesTest {
 protected:
  PruneTest() { write("k8s/settings.yaml", manifest({kSettings})); }

  std::string objectsKey(const std::string& source) const {
    return "quorvane-objects/dev/" + (source == "local" ? source : url(source));
  }

  // The two repositories at their first commits, deployed by a first -prune
  // run.
  void deployBoth() {
    api_->commit({{"k8s/deployment.yaml", manifest({kApiDeployment})},
                  {"k8s/service.yaml", manifest({kApiService})}});
    web_->commit({{"k8s/a.yaml", manifest({kWebConfig})}, {"k8s/b.yaml", manifest({kWebJob})}});
    writeTwoRepositories();
    Outcome first = pruningRun();
    ASSERT_EQ(first.exitStatus, 0) << first.errors;
  }

  // A run with -redis and -prune, and `more` options.
  Outcome pruningRun(std::vector<std::string> more = {}, const Environment& environment = {}) const {
    more.insert(more.begin(), "-prune");
    return deploy(environment, std::move(more));
  }
  // An update request that moves `name` to the head of its default branch.
  Environment update(const std::string& name) const {
    return {{"DEPLOY_REPO", name}, {"DEPLOY_REF", "refs/remotes/origin/master"}};
  }

  // Scripts the answer to the next run's read of the candidates; returns the
  // ordinal of that "get", for scripting more of it.
  int answerCandidateRead(const std::vector<Object>& live) const {
    int gets = 0;
    for (const auto& call : kubectl().calls()) {
      if (call.arguments.size() > 2 && call.arguments[2] == "get") ++gets;
      if (!call.arguments.empty() && call.arguments[0] == "get") ++gets;
    }
    kubectl().script("get", "stdout", listOf(live), gets + 2);
    return gets + 2;
  }

  // The command lines since the last call, without the namespace probe and
  // the applies and diffs of files.
  std::vector<std::string> newCommands() {
    std::vector<std::string> fresh;
    for (const KubectlStandIn::Call& call : newCalls()) {
      std::string line;
      for (const std::string& argument : call.arguments) line += (line.empty() ? "" : " ") + argument;
      if (line.starts_with("get namespace") || line.find(" -f ") != std::string::npos) continue;
      fresh.push_back(line);
    }
    return fresh;
  }

  static std::vector<std::string> pruneLines(const Outcome& outcome) {
    std::vector<std::string> lines;
    for (const std::string& message : outcome.logMessages()) {
      for (const char* start :
           {"Pruned: ", "Would prune: ", "Not pruning ", "Refusing to prune "}) {
        if (message.starts_with(start)) lines.push_back(message);
      }
    }
    return lines;
  }

};

TEST_F(PruneTest, UsageListsBothOptionsInTheirSortedPlace) {
  Outcome outcome = run({"-h"});
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_THAT(
      outcome.errors,
      HasSubstr("  -namespace string\n    \tNamespace\n"
                "  -plan string\n    \tWith -dry-run, also write the plan as JSON to FILE\n"
                "  -prune\n    \tDelete objects that earlier runs applied and the manifests no "
                "longer contain\n"
                "  -redis string\n"));
}

// Refused before anything is done: no kubectl call, no Redis key, no lock.
TEST_F(PruneTest, OptionsThatCannotWorkStopTheRunAtOnce) {
  writeConfig("");
  struct Case {
    std::vector<std::string> arguments;
    std::string fatal;
  };
  const std::string redis = world().redis().address();
  const Case cases[] = {
      {{"-config", "config.yaml", "-prune"},
       "-prune needs -redis: the list of applied objects is kept there"},
      {{"-config", "config.yaml", "-prune", "-dry-run"},
       "-prune needs -redis: the list of applied objects is kept there"},
      {{"-config", "config.yaml", "-plan", "plan.json"}, "-plan needs -dry-run"},
      {{"-config", "config.yaml", "-redis", redis, "-prune", "-plan", "plan.json"},
       "-plan needs -dry-run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Outcome outcome = run(c.arguments);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_THAT(outcome.logMessages(), ElementsAre(c.fatal));
  }
  // pruneMax is checked with the rest of the configuration, with or without
  // -prune.
  writeConfig("", "pruneMax: 10x\n");
  for (bool prune : {false, true}) {
    Outcome outcome = prune ? pruningRun() : run({"-config", "config.yaml", "-redis", redis});
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_THAT(outcome.logMessages(),
                ElementsAre("Invalid pruneMax \"10x\": it is neither a whole count nor a whole "
                            "percentage; write it as a count such as \"10\" or a percentage such "
                            "as \"50%\""));
  }
  EXPECT_THAT(kubectl().calls(), IsEmpty());
  EXPECT_EQ(world().redisSnapshot(), (std::map<std::string, std::string>{}));
  EXPECT_FALSE(std::filesystem::exists(workDir() / "plan.json"));
}

// The inventory begins with the first -prune run: it records every source and
// deletes nothing. A later run without changes deletes nothing either, and
// numbers the objects anew in the order of application.
TEST_F(PruneTest, AFirstRunRecordsEverySourceAndDeletesNothing) {
  deployBoth();
  EXPECT_THAT(newCommands(), ElementsAre("create namespace dev"));
  EXPECT_EQ(world().redisValue(objectsKey("local")),
            "quorvane-objects v1\ncurrent\t1\tv1\tConfigMap\t\tsettings\n");
  EXPECT_EQ(world().redisValue(objectsKey("api")),
            "quorvane-objects "
            "v1\ncurrent\t2\tapps/v1\tDeployment\t\tapi\ncurrent\t3\tv1\tService\t\tapi\n");
  EXPECT_EQ(world().redisValue(objectsKey("web")),
            "quorvane-objects "
            "v1\ncurrent\t4\tv1\tConfigMap\t\tweb\ncurrent\t5\tbatch/v1\tCronJob\t\tweb-report\n");

  // Both repositories are skipped now (their commits are deployed): they
  // keep what they recorded, and nothing is read or deleted.
  Outcome again = pruningRun();
  ASSERT_EQ(again.exitStatus, 0) << again.errors;
  EXPECT_THAT(pruneLines(again), IsEmpty());
  EXPECT_THAT(newCommands(), IsEmpty());
  EXPECT_EQ(world().redisValue(objectsKey("local")),
            "quorvane-objects v1\ncurrent\t6\tv1\tConfigMap\t\tsettings\n");
  EXPECT_THAT(world().redisValue(objectsKey("web")), HasSubstr("current\t4\tv1\tConfigMap\t\tweb\n"));
}

// api moves to a commit without its Service: only the Service goes. web has
// a new commit without its CronJob too, but stays pinned at the deployed
// one: its objects are kept.
TEST_F(PruneTest, AMovedRepositoryLosesWhatItDroppedAPinnedOneKeepsItsObjects) {
  deployBoth();
  newCommands();
  api_->commit({{"k8s/service.yaml", ""}});
  web_->commit({{"k8s/b.yaml", ""}});
  answerCandidateRead({{"v1", "Service", "api", "dev"}});

  Outcome outcome = pruningRun({}, update("api"));
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(pruneLines(outcome),
              ElementsAre("Pruned: Service/api (applied from " + url("api") + ")"));
  EXPECT_THAT(newCommands(),
              ElementsAre("-n dev get Service -o json",
                          "-n dev delete Service/api --ignore-not-found=true --wait=false"));
  EXPECT_EQ(world().redisValue(objectsKey("api")),
            "quorvane-objects v1\ncurrent\t7\tapps/v1\tDeployment\t\tapi\n");
  EXPECT_THAT(world().redisValue(objectsKey("web")), HasSubstr("current\t5\tbatch/v1\tCronJob\t\tweb-report\n"));

  // The next run has nothing left to prune.
  Outcome next = pruningRun();
  ASSERT_EQ(next.exitStatus, 0) << next.errors;
  EXPECT_THAT(pruneLines(next), IsEmpty());
  EXPECT_THAT(newCommands(), IsEmpty());
}

// A repository no longer in the configuration contains nothing: all it
// recorded goes, the latest application first, and its key with it. An
// object found gone leaves the inventory without a line.
TEST_F(PruneTest, ARepositoryDroppedFromTheConfigurationHasItsObjectsPruned) {
  deployBoth();
  newCommands();
  writeConfig(entries({"api"}), "pruneMax: 2\n");
  int read = answerCandidateRead({{"batch/v1", "CronJob", "web-report", "dev"}});
  kubectl().script("get", "status", "1", read);
  kubectl().script("get", "stderr", "Error from server (NotFound): configmaps \"web\" not found\n",
                   read);

  Outcome outcome = pruningRun();
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(pruneLines(outcome),
              ElementsAre("Pruned: CronJob.v1.batch/web-report (applied from " + url("web") + ")"));
  EXPECT_THAT(
      newCommands(),
      ElementsAre(
          "-n dev get CronJob.v1.batch,ConfigMap -o json",
          "-n dev delete CronJob.v1.batch/web-report --ignore-not-found=true --wait=false"));
  EXPECT_EQ(world().redisValue(objectsKey("web")), "(nil)");
  EXPECT_THAT(world().redisValue(objectsKey("api")), HasSubstr("\tService\t\tapi\n"));
}

// A run that fails at its second repository has recorded the first one (its
// dropped Service waits as "pending") but prunes nothing; the next run
// prunes what both repositories dropped.
TEST_F(PruneTest, AFailedRunPrunesNothingAndLosesNoCandidate) {
  deployBoth();
  newCommands();
  api_->commit({{"k8s/service.yaml", ""}});
  web_->commit({{"k8s/a.yaml", ""}});
  // Nothing deployed: both repositories go to their heads.
  (void)world().redis().command(
      {"del", "quorvane/dev/" + url("api"), "quorvane/dev/" + url("web")});
  // Applies so far: 5; this run's are settings, api's Deployment, then web's b.yaml.
  kubectl().script("apply", "status", "1", 8);

  Outcome failed = pruningRun();
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_THAT(failed.logMessages().back(),
              StartsWith("Failure while cloning files for " + url("web")));
  EXPECT_THAT(pruneLines(failed), IsEmpty());
  EXPECT_THAT(newCommands(), IsEmpty());
  EXPECT_EQ(world().redisValue(objectsKey("api")),
            "quorvane-objects "
            "v1\ncurrent\t7\tapps/v1\tDeployment\t\tapi\npending\t3\tv1\tService\t\tapi\n");
  EXPECT_THAT(world().redisValue(objectsKey("web")), HasSubstr("current\t4\tv1\tConfigMap\t\tweb\n"));

  // api is deployed now (skipped), web is applied again: both drop theirs.
  answerCandidateRead({{"v1", "ConfigMap", "web", "dev"}, {"v1", "Service", "api", "dev"}});
  Outcome next = pruningRun();
  ASSERT_EQ(next.exitStatus, 0) << next.errors;
  EXPECT_THAT(pruneLines(next),
              ElementsAre("Pruned: ConfigMap/web (applied from " + url("web") + ")",
                          "Pruned: Service/api (applied from " + url("api") + ")"));
  EXPECT_THAT(newCommands(),
              ElementsAre("-n dev get ConfigMap,Service -o json",
                          "-n dev delete ConfigMap/web --ignore-not-found=true --wait=false",
                          "-n dev delete Service/api --ignore-not-found=true --wait=false"));
  EXPECT_EQ(world().redisValue(objectsKey("api")),
            "quorvane-objects v1\ncurrent\t7\tapps/v1\tDeployment\t\tapi\n");
}

// What is never pruned is named and stays in the inventory; another
// namespace's object is not even read.
TEST_F(PruneTest, ClusterScopedOtherNamespaceAndClaimsAreKept) {
  writeConfig("");
  const Object role{"rbac.authorization.k8s.io/v1", "ClusterRole", "reader", ""};
  const Object elsewhere{"v1", "ConfigMap", "shared", "other"};
  const Object claim{"v1", "PersistentVolumeClaim", "data", ""};
  write("k8s/settings.yaml", manifest({kSettings, role, elsewhere, claim}));
  ASSERT_EQ(pruningRun().exitStatus, 0);
  newCommands();
  write("k8s/settings.yaml", manifest({{"v1", "ConfigMap", "renamed", ""}}));
  answerCandidateRead({{"v1", "PersistentVolumeClaim", "data", "dev"},
                       {role.apiVersion, role.kind, "reader", ""},
                       {"v1", "ConfigMap", "settings", "dev"}});

  Outcome outcome = pruningRun();
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(
      pruneLines(outcome),
      ElementsAre("Not pruning ConfigMap/shared: in namespace other",
                  "Not pruning PersistentVolumeClaim/data: it holds data",
                  "Not pruning ClusterRole.v1.rbac.authorization.k8s.io/reader: cluster-scoped",
                  "Pruned: ConfigMap/settings (applied from local)"));
  EXPECT_THAT(
      newCommands(),
      ElementsAre(
          "-n dev get PersistentVolumeClaim,ClusterRole.v1.rbac.authorization.k8s.io,ConfigMap -o json",
          "-n dev delete ConfigMap/settings --ignore-not-found=true --wait=false"));
  EXPECT_EQ(world().redisValue(objectsKey("local")),
            "quorvane-objects v1\ncurrent\t5\tv1\tConfigMap\t\trenamed\n"
            "pending\t2\trbac.authorization.k8s.io/v1\tClusterRole\t\treader\n"
            "pending\t3\tv1\tConfigMap\tother\tshared\n"
            "pending\t4\tv1\tPersistentVolumeClaim\t\tdata\n");
}

// A file whose objects cannot be read leaves its source's earlier objects
// current: what the source still contains is not known.
TEST_F(PruneTest, AFileThatCannotBeReadKeepsItsSourcesObjects) {
  writeConfig("");
  ASSERT_EQ(pruningRun().exitStatus, 0);
  newCommands();
  write("k8s/settings.yaml", "kind: [ConfigMap\n");
  write("k8s/other.yaml", manifest({{"v1", "Secret", "other", ""}}));

  Outcome outcome = pruningRun();
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(pruneLines(outcome), IsEmpty());
  EXPECT_THAT(newCommands(), IsEmpty());
  EXPECT_EQ(world().redisValue(objectsKey("local")),
            "quorvane-objects v1\ncurrent\t1\tv1\tConfigMap\t\tsettings\n"
            "current\t2\tv1\tSecret\t\tother\n");
}

// Above pruneMax the run stops before deleting anything, and the candidates
// stay (a dry run fails as the run would, after listing them); within it
// they go.
TEST_F(PruneTest, TheLimitRefusesAndDeletesNothing) {
  deployBoth();
  newCommands();
  struct Case {
    std::string pruneMax;  // configured; empty: the default
    bool dryRun;
    std::string fatal;  // empty: the run succeeds
  };
  const Case cases[] = {
      {"", false, "Refusing to prune 4 of 5 objects of dev (pruneMax 50%)"},
      {"3", false, "Refusing to prune 4 of 5 objects of dev (pruneMax 3)"},
      {"", true, "Refusing to prune 4 of 5 objects of dev (pruneMax 50%)"},
      {"80%", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pruneMax + (c.dryRun ? " dry run" : ""));
    writeConfig("", c.pruneMax.empty() ? "" : "pruneMax: \"" + c.pruneMax + "\"\n");
    // The answer's items need the namespace to count as namespaced.
    std::vector<Object> live;
    for (Object object : {kWebJob, kWebConfig, kApiService, kApiDeployment}) {
      object.namespaceName = "dev";
      live.push_back(object);
    }
    answerCandidateRead(live);
    auto before = world().redisSnapshot();
    Outcome outcome =
        pruningRun(c.dryRun ? std::vector<std::string>{"-dry-run"} : std::vector<std::string>{});
    std::vector<std::string> commands = newCommands();
    ASSERT_FALSE(commands.empty());
    EXPECT_THAT(commands[0],
                StartsWith("-n dev get CronJob.v1.batch,ConfigMap,Service,"));
    if (!c.fatal.empty()) {
      EXPECT_EQ(outcome.exitStatus, 1);
      EXPECT_EQ(outcome.logMessages().back(), c.fatal);
      EXPECT_EQ(commands.size(), 1u);
      EXPECT_THAT(world().redisValue(objectsKey("api")), HasSubstr("\tService\t\tapi\n"));
      EXPECT_THAT(world().redisValue(objectsKey("web")), HasSubstr("\tCronJob\t\tweb-report\n"));
      EXPECT_EQ(pruneLines(outcome).size(), c.dryRun ? 5u : 1u);
      if (c.dryRun) {
        EXPECT_EQ(world().redisSnapshot(), before);
      }
    } else {
      EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
      EXPECT_EQ(commands.size(), 5u);
      EXPECT_EQ(pruneLines(outcome).size(), 4u);
      EXPECT_EQ(world().redisValue(objectsKey("api")), "(nil)");
      EXPECT_EQ(world().redisValue(objectsKey("web")), "(nil)");
    }
  }
}

// A dry run reads the candidates and lists them, and changes nothing: no
// apply, no delete, every Redis key as it was.
TEST_F(PruneTest, ADryRunListsWhatWouldBePrunedAndChangesNothing) {
  deployBoth();
  newCommands();
  api_->commit({{"k8s/service.yaml", ""}});
  kubectl().addNamespace("dev");
  answerCandidateRead({{"v1", "Service", "api", "dev"}});
  auto before = world().redisSnapshot();

  Outcome outcome = pruningRun({"-dry-run"}, update("api"));
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(pruneLines(outcome),
              ElementsAre("Would prune: Service/api (applied from " + url("api") + ")"));
  EXPECT_EQ(outcome.logMessages().back(),
            "Plan: 0 of 2 manifests would change; 1 of 2 repositories would move; 1 objects would "
            "be pruned");
  EXPECT_THAT(newCommands(), ElementsAre("-n dev get Service -o json"));
  EXPECT_EQ(world().redisSnapshot(), before);

  // Without -prune the summary line is as it always was.
  Outcome plain = run({"-config", "config.yaml", "-redis", world().redis().address(), "-dry-run"});
  ASSERT_EQ(plain.exitStatus, 0) << plain.errors;
  EXPECT_EQ(plain.logMessages().back(),
            "Plan: 0 of 1 manifests would change; 0 of 2 repositories would move");
  EXPECT_EQ(world().redisSnapshot(), before);
}

TEST_F(PruneTest, ClearStateRemovesTheInventory) {
  deployBoth();
  (void)world().redis().command({"set", "quorvane-objects/dev2/local", "kept"});
  const std::vector<std::string> keys = {"quorvane/dev/" + url("api"), "quorvane/dev/" + url("web"),
                                         objectsKey("api"), objectsKey("web"), objectsKey("local")};
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "real");
    auto before = world().redisSnapshot();
    std::vector<std::string> arguments = {"-clear-state", "-namespace", "dev", "-redis",
                                          world().redis().address()};
    if (dryRun) arguments.push_back("-dry-run");
    Outcome outcome = run(arguments);
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
    std::vector<std::string> expected;
    for (const std::string& key : keys)
      expected.push_back((dryRun ? "Would remove: " : "Removing: ") + key);
    EXPECT_THAT(outcome.logMessages(), ::testing::UnorderedElementsAreArray(expected));
    // The state's keys first, then the inventory's, sorted.
    EXPECT_THAT(outcome.logMessages().back(), HasSubstr(objectsKey("local")));
    if (dryRun) {
      EXPECT_EQ(world().redisSnapshot(), before);
    }
  }
  EXPECT_EQ(world().redisSnapshot().size(), 1u);
  EXPECT_EQ(world().redisValue("quorvane-objects/dev2/local"), "kept");
}

// The state and the inventory are two views of one store: a run opens one
// connection to Redis for both, and its lock one more to hold the lease and
// one to give it back; a dry run takes no lock. Counted by the server, the
// count read last adding its own connection.
TEST_F(PruneTest, ARunOpensOneConnectionForItsStateAndInventory) {
  auto connections = [] {
    const std::string info = world().redis().command({"info", "stats"}).value_or("");
    const std::string field = "total_connections_received:";
    std::size_t at = info.find(field);
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + field.size()));
  };
  api_->commit({{"k8s/deployment.yaml", manifest({kApiDeployment})}});
  writeConfig(entries({"api"}));
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int connections;
  };
  const std::string redis = world().redis().address();
  const Case cases[] = {
      {"deployment", {"-config", "config.yaml", "-redis", redis, "-prune"}, 3},
      {"dry run", {"-config", "config.yaml", "-redis", redis, "-prune", "-dry-run"}, 1},
      {"clear-state", {"-clear-state", "-namespace", "dev", "-redis", redis}, 3},
      {"dry clear-state", {"-clear-state", "-namespace", "dev", "-redis", redis, "-dry-run"}, 1},
  };
  for (const Case& c : cases) {
    const int before = connections();
    Outcome outcome = run(c.arguments);
    ASSERT_EQ(outcome.exitStatus, 0) << c.name << ": " << outcome.errors;
    EXPECT_EQ(connections() - before, c.connections + 1) << c.name;
  }
}

// The plan as JSON, parsed, for the two situations of a plan: a first
// deployment into a missing namespace, and an update that moves one of two
// repositories with -prune.
class PlanDocumentTest : public PruneTest {
 protected:
  using Element = simdjson::simdjson_result<simdjson::dom::element>;
  Element readDocument(const std::string& name) {
    text_ = simdjson::padded_string(readText(workDir() / name));
    return parser_.parse(text_);
  }
  static std::string text(Element element) {
    std::string_view value;
    EXPECT_EQ(element.get(value), simdjson::SUCCESS);
    return std::string(value);
  }
  static bool flag(Element element) {
    bool value = false;
    EXPECT_EQ(element.get(value), simdjson::SUCCESS);
    return value;
  }
  static std::vector<std::string> keysOf(Element element) {
    std::vector<std::string> keys;
    simdjson::dom::object object;
    if (element.get(object)) return {"<not an object>"};
    for (auto field : object) keys.emplace_back(field.key);
    return keys;
  }
  static std::vector<std::uint64_t> summary(Element document) {
    std::vector<std::uint64_t> counts;
    for (const char* name :
         {"manifests", "changedManifests", "repositories", "movingRepositories", "prune"}) {
      std::uint64_t count = 99;
      EXPECT_EQ(document["summary"][name].get(count), simdjson::SUCCESS) << name;
      counts.push_back(count);
    }
    return counts;
  }

  simdjson::dom::parser parser_;
  simdjson::padded_string text_;
};

TEST_F(PlanDocumentTest, AFirstDeploymentIntoAMissingNamespace) {
  std::string api1 = api_->commit({{"k8s/deployment.yaml", manifest({kApiDeployment})}});
  writeConfig(entries({"api"}));
  auto before = world().redisSnapshot();
  Outcome outcome = run({"-config", "config.yaml", "-redis", world().redis().address(), "-dry-run",
                         "-plan", "plan.json"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_EQ(world().redisSnapshot(), before);
  EXPECT_EQ(std::filesystem::status(workDir() / "plan.json").permissions(),
            std::filesystem::perms(0644));

  Element document = readDocument("plan.json");
  EXPECT_THAT(keysOf(document), ElementsAre("namespace", "createNamespace", "manifests",
                                            "repositories", "prune", "summary"));
  EXPECT_EQ(text(document["namespace"]), "dev");
  EXPECT_TRUE(flag(document["createNamespace"]));
  simdjson::dom::array manifests = document["manifests"].get_array().value_unsafe();
  ASSERT_EQ(manifests.size(), 2u);
  EXPECT_THAT(keysOf(manifests.at(0)), ElementsAre("source", "commit", "file", "changed", "diff"));
  EXPECT_EQ(text(manifests.at(0)["source"]), "local");
  EXPECT_EQ(text(manifests.at(0)["commit"]), "");
  EXPECT_EQ(text(manifests.at(0)["file"]), "./k8s/settings.yaml");
  EXPECT_TRUE(flag(manifests.at(0)["changed"]));
  EXPECT_EQ(text(manifests.at(0)["diff"]), "");
  EXPECT_EQ(text(manifests.at(1)["source"]), url("api"));
  EXPECT_EQ(text(manifests.at(1)["commit"]), api1);
  EXPECT_EQ(text(manifests.at(1)["file"]), "deployment.yaml");
  simdjson::dom::array repositories = document["repositories"].get_array().value_unsafe();
  ASSERT_EQ(repositories.size(), 1u);
  EXPECT_THAT(keysOf(repositories.at(0)), ElementsAre("uri", "from", "to", "moves"));
  EXPECT_EQ(text(repositories.at(0)["uri"]), url("api"));
  EXPECT_TRUE(repositories.at(0)["from"].is_null());
  EXPECT_EQ(text(repositories.at(0)["to"]), api1);
  EXPECT_TRUE(flag(repositories.at(0)["moves"]));
  EXPECT_EQ(document["prune"].get_array().value_unsafe().size(), 0u);
  EXPECT_THAT(summary(document), ElementsAre(2, 2, 1, 1, 0));
}

TEST_F(PlanDocumentTest, AnUpdateThatMovesOneRepositoryAndPrunes) {
  deployBoth();
  std::string api1 = api_->git({"rev-parse", "HEAD"}).substr(0, 40);
  std::string web1 = web_->git({"rev-parse", "HEAD"}).substr(0, 40);
  std::string api2 = api_->commit(
      {{"k8s/service.yaml", ""}, {"k8s/deployment.yaml", manifest({kApiDeployment}) + "# 2\n"}});
  kubectl().addNamespace("dev");
  // Diffs so far: none; this run's are the local file's (no change) and api's.
  kubectl().script("diff", "status", "1", 2);
  kubectl().script("diff", "stdout", "\n-  replicas: 1\n+  replicas: \"two\"\t\n", 2);
  answerCandidateRead({{"v1", "Service", "api", "dev"}});
  (void)std::filesystem::remove(workDir() / "plan.json");

  Outcome outcome = pruningRun({"-dry-run", "-plan", "plan.json"}, update("api"));
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  // The diff as the log shows it.
  EXPECT_THAT(outcome.logMessages(), Contains("-  replicas: 1\n+  replicas: \"two\"\t"));
  Element document = readDocument("plan.json");
  EXPECT_FALSE(flag(document["createNamespace"]));
  simdjson::dom::array manifests = document["manifests"].get_array().value_unsafe();
  ASSERT_EQ(manifests.size(), 2u);  // web's are skipped: not planned
  EXPECT_FALSE(flag(manifests.at(0)["changed"]));
  EXPECT_EQ(text(manifests.at(0)["diff"]), "");
  EXPECT_EQ(text(manifests.at(1)["commit"]), api2);
  EXPECT_TRUE(flag(manifests.at(1)["changed"]));
  EXPECT_EQ(text(manifests.at(1)["diff"]), "-  replicas: 1\n+  replicas: \"two\"\t");
  simdjson::dom::array repositories = document["repositories"].get_array().value_unsafe();
  ASSERT_EQ(repositories.size(), 2u);
  EXPECT_EQ(text(repositories.at(0)["from"]), api1);
  EXPECT_EQ(text(repositories.at(0)["to"]), api2);
  EXPECT_TRUE(flag(repositories.at(0)["moves"]));
  EXPECT_EQ(text(repositories.at(1)["uri"]), url("web"));
  EXPECT_EQ(text(repositories.at(1)["from"]), web1);
  EXPECT_EQ(text(repositories.at(1)["to"]), web1);
  EXPECT_FALSE(flag(repositories.at(1)["moves"]));
  simdjson::dom::array prune = document["prune"].get_array().value_unsafe();
  ASSERT_EQ(prune.size(), 1u);
  EXPECT_THAT(keysOf(prune.at(0)), ElementsAre("ref", "source"));
  EXPECT_EQ(text(prune.at(0)["ref"]), "Service/api");
  EXPECT_EQ(text(prune.at(0)["source"]), url("api"));
  EXPECT_THAT(summary(document), ElementsAre(2, 1, 2, 1, 1));
}

// Writing the document is part of the run: a failure fails it, after the
// plan, and leaves no temporary file behind.
TEST_F(PlanDocumentTest, AFailedWriteFailsTheRun) {
  writeConfig("");
  Outcome outcome = run({"-config", "config.yaml", "-dry-run", "-plan", "missing/plan.json"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.logMessages().back(), "open missing/plan.json: no such file or directory");
  EXPECT_THAT(outcome.logMessages(), Not(Contains(StartsWith("Plan: "))));
}

}  // namespace
}  // namespace quorvane::testing
