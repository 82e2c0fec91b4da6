// Runs of the built binary with -state: the deployed commits and -prune's
// inventory kept in ConfigMaps of the cluster, through the real kubectl (the
// version named by QUORVANE_KUBECTL_VERSION: CTest runs this suite as
// e2e.cluster_state.v1.20 and e2e.cluster_state.v1.35) against the test
// world's API server, with repositories served over HTTP. Redis is only
// there to be imported from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "store/cluster_names.h"
#include "world/binary.h"
#include "world/cluster_records.h"
#include "world/cluster_run.h"
#include "world/real_cluster.h"
#include "world/kube_apiserver.h"
#include "world/source_repo.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;


// These paths serve twice: the tests give them to the API server as rules, and they compare them
// with the recorded requests, whose lines read as method, space, path. A different spelling would
// leave a rule unmatched.
const std::string kStatePath = "/api/v1/namespaces/dev/configmaps/quorvane-state";
const std::string kObjectsPath = "/api/v1/namespaces/dev/configmaps/quorvane-objects";
const std::string kLeasePath = "/apis/coordination.k8s.io/v1/namespaces/dev/leases/quorvane-lock";

// The fixture joins the test world's shared servers with a deployer run of the test's own. Most
// tests prepare a repository, manifests or seeded objects, run the binary through run() or
// runBare(), then compare its log with what the API server stored and was asked.
class ClusterStateTest : public ::testing::Test {
 protected:
  // The API server and Redis belong to the world, not to the fixture, so objects, rules and
  // requests of an earlier test are cleared before each test starts.
  ClusterStateTest() : server_(world().kubeApi()) {
    server_.reset();
    world().clearRedis();
  }

  void writeConfig(const std::string& more = "") const { run_.writeConfig(more); }
  void writeManifest(const std::string& name, const std::string& text) const { run_.writeManifest(name, text); }

  // A repository of this test with one ConfigMap, configured as "api".
  std::string useRepository(const std::string& name) {
    // The kubectl version is part of the name, so runs of this suite with different versions work
    // on repositories of different names.
    const std::string repository = name + "-" + run_.kubectl().version();
    repo_ = std::make_unique<SourceRepo>(world().repos().string(), repository);
    url_ = world().http().url(repository + ".git");
    // The two variables named here are how a test asks for an update: DEPLOY_REPO must hold the
    // configured name, "api", and DEPLOY_REF the commit. Without them a run keeps the recorded
    // commit.
    writeConfig("updateRepoVar: DEPLOY_REPO\nupdateRefVar: DEPLOY_REF\nrepositories:\n- name: api\n  uri: " + url_ +
                "\n");
    // The returned commit is what the tests expect in the log and in the state record after a
    // first run.
    return repo_->commit({{"k8s/api.yaml", configMapManifest("api")}});
  }

  Outcome run(const std::vector<std::string>& more = {},
              const std::map<std::string, std::optional<std::string>>& environment = {}) const {
    return run_.run(more, environment);
  }
  // A run without a configuration (-clear-state, -import-state).
  Outcome runBare(std::vector<std::string> arguments) const {
    return runQuorvane(run_.invocation(std::move(arguments)));
  }

  void createNamespace(const std::string& name = "dev") const {
    // The name goes into the JSON text as it is, so it must be one that needs no escaping.
    server_.seed({R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":")" + name + R"("}})"});
  }
  // The qualifier is needed: inside the class the plain name would find this method, not the
  // function it calls. Here testing means quorvane::testing, while googletest's namespace is
  // written ::testing.
  std::vector<std::string> resourceRequests() const { return testing::resourceRequests(server_); }
  std::vector<std::string> writes() const { return resourceWrites(server_); }

  // The result is a copy, so looking up data[key] on it changes nothing in the server. A key that
  // is not there reads as an empty text and fails a comparison with an expected record.
  StoredConfigMap state(const std::string& namespaceName = "dev",
                        const std::string& name = "quorvane-state") const {
    return storedConfigMap(server_, namespaceName, name);
  }

  KubeApiServer& server_;
  ClusterRun run_;
  // Null until useRepository() is called, as url_ is empty until then; tests with local manifests
  // only leave both so.
  std::unique_ptr<SourceRepo> repo_;
  std::string url_;
};

// The first run creates the namespace, then takes the lock in it, then reads
// the state; it records the deployed commit and gives the Lease back. A
// repeat keeps the pin: the repository is not applied again, and nothing
// is written but the Lease.
TEST_F(ClusterStateTest, AFirstRunRecordsTheCommitAndARepeatKeepsThePin) {
  const std::string commit = useRepository("pinned");
  writeManifest("settings.yaml", configMapManifest("settings"));

  Outcome first = run();
  ASSERT_EQ(first.exitStatus, 0) << first.errors;
  // ElementsAre compares the whole log in order: the local manifest is applied before the
  // repository's, and no line may come in addition.
  EXPECT_THAT(first.logMessages(),
              ElementsAre("Namespace: dev", "namespace/dev created", "./k8s/settings.yaml", "configmap/settings created",
                          url_ + " " + commit + " api.yaml", "configmap/api created"));
  // The namespace, then the lock in it, then the state; the Lease given
  // back last.
  std::vector<std::string> requests = resourceRequests();
  std::vector<std::ptrdiff_t> order;
  for (const std::string& request : std::vector<std::string>{"POST /api/v1/namespaces", "GET " + kLeasePath, "POST /apis/coordination.k8s.io/v1/namespaces/dev/leases",
        "GET " + kStatePath, "POST /api/v1/namespaces/dev/configmaps"}) {
    // The position of the first such request, or requests.size() if it never came.
    order.push_back(std::find(requests.begin(), requests.end(), request) - requests.begin());
  }
  // Sorted positions with the last one below the size prove that all five requests came, and in
  // this order. With 12 requests, an absent one gets position 12: in the middle it breaks the
  // sorting, at the end it fails the second check.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() < std::ssize(requests))
      << ::testing::PrintToString(requests);
  EXPECT_EQ(requests.back(), "PUT " + kLeasePath);

  StoredConfigMap recorded = state();
  ASSERT_TRUE(recorded.exists);
  EXPECT_EQ(recorded.labels["app.kubernetes.io/managed-by"], "quorvane");
  // Comparing the whole map also shows that the local manifest leaves no record here: only
  // repositories have a deployed commit.
  EXPECT_EQ(recorded.data, (std::map<std::string, std::string>{{recordKey(url_), stateRecordValue(url_, commit)}}));
  StoredLease lease = storedLease(server_, "dev", "quorvane-lock");
  // Giving the lock back empties the holder but keeps the Lease object, so the repeat below has
  // only PUT requests on it and no POST.
  EXPECT_TRUE(lease.exists);
  EXPECT_EQ(lease.holderIdentity, "");
  EXPECT_EQ(lease.leaseDurationSeconds, 15);

  // A new commit is not deployed without an update request: the recorded
  // one is checked out, and its manifest is not applied again.
  repo_->commit({{"k8s/api.yaml", configMapManifest("api", "2")}});
  // Forgets the first run's requests but keeps the stored objects, so that writes() below speaks
  // of the repeat alone.
  server_.resetRequests();
  Outcome repeat = run();
  ASSERT_EQ(repeat.exitStatus, 0) << repeat.errors;
  // The repository's line still names the old commit, and no line for configmap/api follows it.
  // The local manifest has no pin and goes through kubectl again, which finds it unchanged.
  EXPECT_THAT(repeat.logMessages(), ElementsAre("Namespace: dev", "./k8s/settings.yaml", "configmap/settings unchanged",
                                                url_ + " " + commit + " api.yaml"));
  // The Lease taken, perhaps renewed, and given back: nothing else.
  EXPECT_THAT(writes(), ::testing::Each("PUT " + kLeasePath));
  // Each also accepts an empty list, so the count is checked too: one PUT takes the Lease and one
  // gives it back.
  EXPECT_GE(writes().size(), 2u);
  // An equal resourceVersion is stronger than equal data: it shows that the ConfigMap was not even
  // rewritten with the same content.
  EXPECT_EQ(state().resourceVersion, recorded.resourceVersion);
}

// An update request moves the pin, and -wait waits as it does with Redis.
TEST_F(ClusterStateTest, AnUpdateRequestMovesThePin) {
  const std::string first = useRepository("moving");
  // This run records the first commit; without a record there would be no pin to move.
  ASSERT_EQ(run().exitStatus, 0);
  const std::string second = repo_->commit({{"k8s/api.yaml", configMapManifest("api", "2")}});

  Outcome moved = run({"-wait"}, {{"DEPLOY_REPO", "api"}, {"DEPLOY_REF", second}});
  ASSERT_EQ(moved.exitStatus, 0) << moved.errors;
  EXPECT_THAT(moved.logMessages(), Contains(url_ + " " + second + " api.yaml"));
  EXPECT_THAT(moved.logMessages(), Contains("configmap/api configured"));
  // The test has no local manifest, so the repository's ConfigMap is the one object to wait for.
  // The time taken varies and is left open.
  EXPECT_THAT(moved.logMessages(), Contains(MatchesRegex("All 1 object ready in .*")));
  EXPECT_EQ(state().data[recordKey(url_)], stateRecordValue(url_, second));

  // A dry run reads the state, plans the move back, and takes no lock.
  server_.resetRequests();
  Outcome planned = run({"-dry-run"}, {{"DEPLOY_REPO", "api"}, {"DEPLOY_REF", first}});
  ASSERT_EQ(planned.exitStatus, 0) << planned.errors;
  EXPECT_THAT(planned.logMessages(), Contains("Plan: " + url_ + " " + second + " -> " + first));
  // Not even a read of the Lease is allowed: a dry run neither takes the lock nor looks at who
  // holds it.
  for (const std::string& request : resourceRequests()) {
    EXPECT_THAT(request, Not(HasSubstr("/leases"))) << request;
  }
  // kubectl may still send changing requests in a dry run, but with dryRun=All the API server
  // handles them without storing anything. One without it would be a real change.
  for (const auto& request : server_.requests()) {
    if (request.method != "GET") {
      EXPECT_THAT(request.query, HasSubstr("dryRun=All")) << request.line();
    }
  }
  EXPECT_EQ(state().data[recordKey(url_)], stateRecordValue(url_, second));
}

// -prune keeps its inventory in the ConfigMap quorvane-objects, one key per
// source, each value in the format of the Redis inventory; the second run
// deletes what the manifests no longer contain.
TEST_F(ClusterStateTest, PruneOverTwoRuns) {
  const std::string commit = useRepository("pruned");
  writeManifest("keep.yaml", configMapManifest("keep"));
  writeManifest("old.yaml", configMapManifest("old"));
  Outcome first = run({"-prune"});
  ASSERT_EQ(first.exitStatus, 0) << first.errors;
  StoredConfigMap inventory = state("dev", "quorvane-objects");
  ASSERT_TRUE(inventory.exists);
  // The numbers run on from one source to the next: the two local objects have 1 and 2, the
  // repository's object below has 3.
  EXPECT_EQ(inventory.data["local"],
            "quorvane-objects v1\ncurrent\t1\tv1\tConfigMap\t\tkeep\ncurrent\t2\tv1\tConfigMap\t\told\n");
  EXPECT_EQ(inventory.data[recordKey(url_)], "quorvane-objects v1\ncurrent\t3\tv1\tConfigMap\t\tapi\n");
  // The data key does not show the repository's URL, so an annotation named after the key holds
  // it. An inventory key without this annotation counts as damaged, as a later test shows; "local"
  // needs none.
  EXPECT_EQ(inventory.annotations["quorvane/" + recordKey(url_)], url_);
  EXPECT_EQ(inventory.labels["app.kubernetes.io/managed-by"], "quorvane");

  // The object stays in the cluster and in the recorded inventory; only its manifest goes. That
  // difference is what the second run prunes.
  run_.removeManifest("old.yaml");
  Outcome second = run({"-prune"});
  ASSERT_EQ(second.exitStatus, 0) << second.errors;
  EXPECT_EQ(second.logMessages().back(), "Pruned: ConfigMap/old (applied from local)");
  auto objects = server_.storedObjects();
  EXPECT_THAT(objects, Not(Contains("dev/ConfigMap/old")));
  EXPECT_THAT(objects, Contains("dev/ConfigMap/keep"));
  // The entry's number may change between runs, so any number is accepted. The rest must match in
  // full, which shows that the entry for "old" is gone.
  EXPECT_THAT(state("dev", "quorvane-objects").data["local"],
              MatchesRegex("quorvane-objects v1\ncurrent\t[0-9]+\tv1\tConfigMap\t\tkeep\n"));
}

// -clear-state empties the records of the namespace, logging each data key;
// with -dry-run it only lists them.
TEST_F(ClusterStateTest, ClearStateRemovesEveryRecordOfTheNamespace) {
  useRepository("cleared");
  writeManifest("a.yaml", configMapManifest("a"));
  // With -prune the run fills both ConfigMaps, so there is something to clear in each.
  ASSERT_EQ(run({"-prune"}).exitStatus, 0);
  const std::string key = recordKey(url_);
  // Three records from two sources: the repository has a commit and an inventory, the local
  // manifests only an inventory.
  const std::vector<std::string> removed = {"quorvane-state/" + key, "quorvane-objects/" + key,
                                            "quorvane-objects/local"};

  Outcome listed = runBare({"-clear-state", "-dry-run", "-state", "kubernetes", "-namespace", "dev"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
  std::vector<std::string> expected;
  for (const std::string& name : removed) expected.push_back("Would remove: " + name);
  EXPECT_THAT(listed.logMessages(), ::testing::UnorderedElementsAreArray(expected));
  // The list alone must leave the repository's commit recorded.
  EXPECT_EQ(state().data.size(), 1u);

  Outcome cleared = runBare({"-clear-state", "-state", "kubernetes", "-namespace", "dev"});
  ASSERT_EQ(cleared.exitStatus, 0) << cleared.errors;
  auto messages = cleared.logMessages();
  ASSERT_EQ(messages.size(), 3u) << cleared.errors;
  EXPECT_EQ(messages[0], "Removing: quorvane-state/" + key);
  // The state record comes first, but the order of the two inventory keys depends on the
  // repository's URL and is left open.
  EXPECT_THAT(std::vector<std::string>(messages.begin() + 1, messages.end()),
              ::testing::UnorderedElementsAre("Removing: quorvane-objects/" + key, "Removing: quorvane-objects/local"));
  EXPECT_THAT(state().data, IsEmpty());
  EXPECT_THAT(state("dev", "quorvane-objects").data, IsEmpty());
  // The annotations that name the repositories must go together with the data keys they belong to.
  EXPECT_THAT(state("dev", "quorvane-objects").annotations, IsEmpty());
  EXPECT_EQ(storedLease(server_, "dev", "quorvane-lock").holderIdentity, "");
}

// Another writer adds a record between the run's read and its write: the
// write is refused (409), read again and made over it, keeping the other
// record. Four conflicts in a row still end in a write; the fifth stops the
// run.
TEST_F(ClusterStateTest, ConflictingWritesAreMergedAtMostFiveTimes) {
  const std::string commit = useRepository("merged");
  createNamespace();
  const std::string other = "https://git.example.com/other.git";
  seedConfigMap(server_, "dev", "quorvane-state", {{recordKey(other), stateRecordValue(other, "1111")}});
  const std::string third = "https://git.example.com/third.git";
  // The patch adds the third record when the run's PUT arrives, so that PUT rests on a version
  // already out of date and is refused. With a count of 1 the second PUT meets no further change.
  KubeApiServer::Rule between = rule("PUT", kStatePath, 0);
  between.count = 1;
  // A record's value is itself JSON text, so its quotes must be escaped to stand as a string
  // inside the patch; jsonText does that.
  between.patch = R"({"data":{)" + jsonText(recordKey(third)) + ":" + jsonText(stateRecordValue(third, "3333")) + "}}";
  server_.addRule(between);

  Outcome merged = run();
  ASSERT_EQ(merged.exitStatus, 0) << merged.errors;
  EXPECT_EQ(state().data, (std::map<std::string, std::string>{{recordKey(other), stateRecordValue(other, "1111")},
                                                              {recordKey(third), stateRecordValue(third, "3333")},
                                                              {recordKey(url_), stateRecordValue(url_, commit)}}));
  auto requests = resourceRequests();
  // One refused PUT and one made after reading again.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "PUT " + kStatePath), 2);

  // Five attempts are the limit. With 4 conflicts the fifth PUT succeeds, and with 5 the fifth is
  // refused as well, so both cases send min(4 + 1, 5) = min(5 + 1, 5) = 5 requests and differ only
  // in how the run ends.
  struct Case {
    int conflicts;
    int exitStatus;
  } cases[] = {{4, 0}, {5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conflicts);
    // The number of conflicts goes into the manifest, so each case has a change to commit and a
    // commit of its own to record.
    const std::string next = repo_->commit({{"k8s/api.yaml", configMapManifest("api", std::to_string(c.conflicts))}});
    server_.resetRequests();
    KubeApiServer::Rule refused = rule("PUT", kStatePath, 409);
    refused.count = c.conflicts;
    server_.addRule(refused);
    Outcome outcome = run({}, {{"DEPLOY_REPO", "api"}, {"DEPLOY_REF", next}});
    EXPECT_EQ(outcome.exitStatus, c.exitStatus) << outcome.errors;
    requests = resourceRequests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "PUT " + kStatePath), std::min(c.conflicts + 1, 5));
    if (c.exitStatus == 0) {
      EXPECT_EQ(state().data[recordKey(url_)], stateRecordValue(url_, next));
    } else {
      EXPECT_EQ(outcome.logMessages().back(), "Failed to record the state of dev: it kept changing (5 conflicts)");
      // The pin stays at the commit that the case before recorded, although the manifest of the
      // new one has been requested.
      EXPECT_NE(state().data[recordKey(url_)], stateRecordValue(url_, next));
    }
    EXPECT_EQ(state().data.size(), 3u);
  }
}

// A record that cannot be read stops the run before anything is applied,
// naming the ConfigMap and the key, and stays as it is.
TEST_F(ClusterStateTest, ADamagedRecordStopsTheRunBeforeAnythingIsApplied) {
  useRepository("damaged");
  writeManifest("a.yaml", configMapManifest("a"));
  createNamespace();
  const std::string key = recordKey(url_);
  // In order: a bare commit instead of JSON, a commit that is a number, a record whose uri belongs
  // under another key, an inventory with an unknown version in its header, and a well-formed
  // inventory for a repository that no annotation names.
  struct Case {
    std::string configMap;
    std::map<std::string, std::string> data;
    std::map<std::string, std::string> annotations;
    std::string fatal;  // a pattern
  } cases[] = {
      {"quorvane-state", {{key, "0123abc"}}, {}, "Damaged state record quorvane-state/" + key + ": invalid JSON: .+"},
      {"quorvane-state", {{key, R"({"uri":")" + url_ + R"(","commit":7})"}}, {},
       "Damaged state record quorvane-state/" + key + ": no \"commit\" text"},
      {"quorvane-state", {{key, stateRecordValue("https://h/other.git", "1")}}, {},
       "Damaged state record quorvane-state/" + key + ": its uri https://h/other.git has another key"},
      {"quorvane-objects", {{"local", "quorvane-objects v2\n"}}, {},
       "Damaged inventory quorvane-objects/local: line 1: .+"},
      {"quorvane-objects", {{key, "quorvane-objects v1\n"}}, {},
       "Damaged inventory quorvane-objects/" + key + ": no repository is named for it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fatal);
    // Drops the Lease and the ConfigMap of the case before; each run must create its Lease anew
    // for the list of writes below to hold.
    server_.reset();
    createNamespace();
    seedConfigMap(server_, "dev", c.configMap, c.data, c.annotations);
    const StoredConfigMap before = state("dev", c.configMap);
    server_.resetRequests();
    // The inventory is read only with -prune, and the last two cases depend on that.
    Outcome outcome = run({"-prune"});
    EXPECT_EQ(outcome.exitStatus, 1);
    ASSERT_FALSE(outcome.logMessages().empty());
    EXPECT_THAT(outcome.logMessages().back(), MatchesRegex(c.fatal));
    EXPECT_THAT(outcome.logMessages(), Not(Contains("./k8s/a.yaml")));
    // The run may only take the lock and give it back: the POST creates the Lease, the PUT frees
    // it. Nothing is written to either ConfigMap.
    EXPECT_THAT(writes(), ElementsAre("POST /apis/coordination.k8s.io/v1/namespaces/dev/leases", "PUT " + kLeasePath));
    EXPECT_EQ(state("dev", c.configMap).data, before.data);
  }
}

// A read that fails for any reason but NotFound stops the run: the state
// is never taken for empty. Forbidden names the Role to grant.
TEST_F(ClusterStateTest, AFailedReadIsNeverNoState) {
  writeManifest("a.yaml", configMapManifest("a"));
  createNamespace();
  const std::string forbidden =
      "Failed to read the state of dev: Error from server (Forbidden): configmaps \"quorvane-state\" is forbidden: "
      "User \"system:serviceaccount:ci:deployer\" cannot get resource \"configmaps\" in API group \"\" in the "
      "namespace \"dev\"\nThe deployment state needs a Role in namespace dev that grants get, create and update "
      "on configmaps and on leases (coordination.k8s.io)";
  // Only the 403 gets the advice about the Role; a 500 is reported as kubectl words it. The
  // objects path needs -prune, since a run without it does not read the inventory.
  struct Case {
    std::string path;
    int status;
    std::vector<std::string> more;
    std::string fatal;
  } cases[] = {
      {kStatePath, 403, {}, forbidden},
      {kStatePath, 500, {},
       "Failed to read the state of dev: Error from server (InternalError): Internal error occurred: etcdserver: "
       "request timed out"},
      {kObjectsPath, 500, {"-prune"},
       "Failed to read the state of dev: Error from server (InternalError): Internal error occurred: etcdserver: "
       "request timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.status));
    server_.reset();
    createNamespace();
    server_.addRule(rule("GET", c.path, c.status));
    Outcome outcome = run(c.more);
    EXPECT_EQ(outcome.exitStatus, 1);
    ASSERT_FALSE(outcome.logMessages().empty());
    EXPECT_EQ(outcome.logMessages().back(), c.fatal);
    EXPECT_THAT(outcome.logMessages(), Not(Contains("./k8s/a.yaml")));
    // The lock is taken before the state is read, so a failed read must still give it back or the
    // next run would have to wait.
    EXPECT_EQ(storedLease(server_, "dev", "quorvane-lock").holderIdentity, "");
  }

  // The Lease refused likewise.
  server_.reset();
  createNamespace();
  // After the reset there is no Lease, so the run has to create one, and it is this POST that is
  // refused.
  server_.addRule(rule("POST", "/apis/coordination.k8s.io/v1/namespaces/dev/leases", 403));
  Outcome refused = run();
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_THAT(refused.logMessages().back(),
              StartsWith("Could not take the deployment lock of dev: Error from server (Forbidden): "));
  EXPECT_THAT(refused.logMessages().back(), HasSubstr("\nThe deployment state needs a Role in namespace dev"));
}

// The state of every namespace in one namespace: its records get the
// target's name, and the namespace must exist before anything is done.
TEST_F(ClusterStateTest, StateKeptInASharedNamespace) {
  const std::string commit = useRepository("shared");
  Outcome missing = run({"-state", "kubernetes:ops"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_THAT(missing.logMessages(), ElementsAre("The state namespace ops does not exist"));
  // The check comes before any change, so the target namespace dev is not created either.
  EXPECT_THAT(writes(), IsEmpty());

  createNamespace("ops");
  Outcome outcome = run({"-state", "kubernetes:ops"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  // The target's name at the end of both names keeps the records and locks of several namespaces
  // apart within ops.
  EXPECT_EQ(state("ops", "quorvane-state-dev").data[recordKey(url_)], stateRecordValue(url_, commit));
  EXPECT_TRUE(storedLease(server_, "ops", "quorvane-lock-dev").exists);
  EXPECT_FALSE(state("dev").exists);
  EXPECT_FALSE(storedLease(server_, "dev", "quorvane-lock").exists);
}

TEST_F(ClusterStateTest, UsageListsBothOptionsInTheirSortedPlace) {
  Outcome outcome = runBare({"-h"});
  EXPECT_EQ(outcome.exitStatus, 2);
  // Each expected text runs from the option before to the option after, so it checks the place of
  // the new option as well as its wording.
  EXPECT_THAT(outcome.errors,
              HasSubstr("  -dry-run\n    \tShow what a deployment would change, changing nothing\n"
                        "  -import-state string\n    \tCopy a namespace's state from this Redis into the cluster "
                        "(with -state)\n  -namespace string\n"));
  EXPECT_THAT(outcome.errors,
              HasSubstr("  -redis string\n    \tRedis state DB. Ex: localhost:6379\n"
                        "  -state string\n    \tKeep the deployment state in the cluster: kubernetes, or "
                        "kubernetes:NAMESPACE\n  -version\n"));
}

TEST_F(ClusterStateTest, OptionsThatCannotGoTogether) {
  // Each case must end with its message as the only log line. The last two checks show that the
  // options are judged before the cluster or Redis is used.
  struct Case {
    std::vector<std::string> arguments;
    std::string fatal;
  } cases[] = {
      {{"-config", "config.yaml", "-state", "kubernetes", "-redis", world().redis().address()},
       "-state and -redis cannot be used together"},
      {{"-clear-state", "-namespace", "dev", "-state", "kubernetes", "-redis", "localhost:6379"},
       "-state and -redis cannot be used together"},
      {{"-config", "config.yaml", "-state", "etcd"}, "Invalid -state \"etcd\": use \"kubernetes\" or \"kubernetes:NAMESPACE\""},
      {{"-import-state", "localhost:6379", "-namespace", "dev"},
       "-import-state needs -state: the cluster to copy the state into"},
      {{"-import-state", "localhost:6379", "-state", "kubernetes"},
       "-import-state needs -namespace: the namespace whose state to copy"},
      {{"-import-state", "localhost:6379", "-state", "kubernetes", "-namespace", "dev", "-config", "config.yaml"},
       "-import-state deploys nothing: leave out -config"},
  };
  for (const Case& c : cases) {
    Outcome outcome = runBare(c.arguments);
    EXPECT_EQ(outcome.exitStatus, 1) << c.fatal;
    EXPECT_THAT(outcome.logMessages(), ElementsAre(c.fatal));
  }
  EXPECT_THAT(resourceRequests(), IsEmpty());
  EXPECT_THAT(world().redisSnapshot(), IsEmpty());
}

// The move from Redis: the namespace's commits and inventory are copied as
// they are, Redis is left as it was, and the next run keeps every pin and
// prunes from the imported inventory.
TEST_F(ClusterStateTest, ImportFromRedisThenARunKeepsEveryPin) {
  const std::string commit = useRepository("imported");
  writeManifest("keep.yaml", configMapManifest("keep"));
  createNamespace();
  RedisServer& redis = world().redis();
  // The inventory names "old", for which the test writes no manifest, so the run after the import
  // has one object to prune.
  const std::string local = "quorvane-objects v1\ncurrent\t1\tv1\tConfigMap\t\tkeep\ncurrent\t2\tv1\tConfigMap\t\told\n";
  const std::string fromRepository = "quorvane-objects v1\ncurrent\t3\tv1\tConfigMap\t\tapi\n";
  // Redis holds the bare commit under a key with the namespace and the URL. The import turns it
  // into the cluster's form: the key from recordKey and a JSON value with the URL and the commit.
  ASSERT_TRUE(redis.command({"set", "quorvane/dev/" + url_, commit}));
  ASSERT_TRUE(redis.command({"set", "quorvane-objects/dev/local", local}));
  ASSERT_TRUE(redis.command({"set", "quorvane-objects/dev/" + url_, fromRepository}));
  // A record of another namespace; the exact lists of imported keys below show that it is left
  // out.
  ASSERT_TRUE(redis.command({"set", "quorvane/other/" + url_, "elsewhere"}));
  // Only "old" exists in the cluster, so that pruning has a real object to delete. "keep" is
  // absent and will be reported as created.
  server_.seed({R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"old","namespace":"dev"}})"});
  const auto snapshot = world().redisSnapshot();

  Outcome planned = runBare({"-import-state", redis.address(), "-state", "kubernetes", "-namespace", "dev", "-dry-run"});
  ASSERT_EQ(planned.exitStatus, 0) << planned.errors;
  EXPECT_THAT(planned.logMessages(), ElementsAre("Would import: quorvane/dev/" + url_, "Would import: quorvane-objects/dev/" + url_,
                                                 "Would import: quorvane-objects/dev/local"));
  EXPECT_FALSE(state().exists);

  Outcome imported = runBare({"-import-state", redis.address(), "-state", "kubernetes", "-namespace", "dev"});
  ASSERT_EQ(imported.exitStatus, 0) << imported.errors;
  EXPECT_THAT(imported.logMessages(), ElementsAre("Imported: quorvane/dev/" + url_, "Imported: quorvane-objects/dev/" + url_,
                                                  "Imported: quorvane-objects/dev/local"));
  EXPECT_EQ(world().redisSnapshot(), snapshot);
  EXPECT_EQ(state().data, (std::map<std::string, std::string>{{recordKey(url_), stateRecordValue(url_, commit)}}));
  StoredConfigMap inventory = state("dev", "quorvane-objects");
  // Unlike the commit, the inventories are copied byte for byte; only their keys change.
  EXPECT_EQ(inventory.data, (std::map<std::string, std::string>{{"local", local}, {recordKey(url_), fromRepository}}));

  // The pinned repository is not applied; the dropped object is pruned.
  repo_->commit({{"k8s/api.yaml", configMapManifest("api", "2")}});
  Outcome next = run({"-prune"});
  ASSERT_EQ(next.exitStatus, 0) << next.errors;
  // The ConfigMap "api" is not in the cluster, yet it is not applied: the imported pin alone
  // decides that the repository has nothing to deploy.
  EXPECT_THAT(next.logMessages(), ElementsAre("Namespace: dev", "./k8s/keep.yaml", "configmap/keep created",
                                              url_ + " " + commit + " api.yaml",
                                              "Pruned: ConfigMap/old (applied from local)"));
  EXPECT_EQ(state().data[recordKey(url_)], stateRecordValue(url_, commit));
}

// An inventory that would pass 900 KiB stops the run before it is written.
TEST_F(ClusterStateTest, AnInventoryTooLargeForOneConfigMap) {
  writeManifest("a.yaml", configMapManifest("a"));
  createNamespace();
  const std::string source = "https://git.example.com/big.git";
  std::string value = "quorvane-objects v1\n";
  // Lines are added until the value reaches 920 KiB, or 942,080 bytes: above the run's limit of
  // 921,600 but below the 1 MiB that Kubernetes allows a ConfigMap, so the seeded object itself is
  // one that a cluster could hold. The number at the end makes each name different.
  for (int i = 1; value.size() < 920 * 1024; ++i) {
    value += "pending\t" + std::to_string(i) + "\tv1\tConfigMap\t\t" + std::string(200, 'x') + std::to_string(i) + "\n";
  }
  // The annotation names the source of the inventory; without it the run would stop for a damaged
  // record before it came to the size.
  seedConfigMap(server_, "dev", "quorvane-objects", {{recordKey(source), value}},
                {{"quorvane/" + recordKey(source), source}});
  const StoredConfigMap before = state("dev", "quorvane-objects");
  Outcome outcome = run({"-prune"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_THAT(outcome.logMessages().back(),
              MatchesRegex("The inventory of dev is too large for one ConfigMap \\([0-9]{6,} bytes\\)"));
  // The same version shows that the oversized inventory was never sent, not even to be refused by
  // the server.
  EXPECT_EQ(state("dev", "quorvane-objects").resourceVersion, before.resourceVersion);
}

}  // namespace
}  // namespace quorvane::testing
