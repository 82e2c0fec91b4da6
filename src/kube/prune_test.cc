/*
 * Runs pruneObjects against an inventory held in memory and a scripted kubectl, and checks the
 * commands issued, the log, the result and what the store holds afterwards. A test encodes
 * inventory values into the store, loads an Inventory from it and usually records what the current
 * run applied; entries no longer applied become the candidates. The store has to be filled before
 * the load, and kubectl's answers scripted before pruneObjects is called. The fixture is new for
 * each test, but loops inside a test reuse its store and its kubectl, so they reset what the
 * previous pass changed.
 */
#include "kube/prune.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "world/kubectl_standin.h"
#include "world/log.h"
#include "world/memory_inventory.h"

namespace quorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::logLinesOf;
using testing::KubectlOnPath;
using testing::kNs;
using testing::kRepo;
using testing::MemoryInventoryStore;

// The stand-in first on PATH: a test scripts its answer to the read of the
// candidates ("get-objects") and a failed delete ("delete-objects", by
// ordinal); every other delete succeeds and says so, which is not logged.
class PruneTest : public ::testing::Test {
 protected:
  // Scripted in the constructor so that a test sets up only the delete it wants to fail.
  PruneTest() { kubectl->script("delete-objects", "stdout", "deleted\n"); }

  std::vector<std::string> calls() const { return kubectl->commandLines(); }
  // Ordinal 0 is not tied to one call: the dry-run test prunes twice and both reads get the answer
  // set here once.
  void answerRead(const std::string& output, const std::string& errors, int status) const {
    kubectl->answer("get-objects", 0, output, status, errors);
  }

  // An inventory where an earlier run applied, from a repository now
  // dropped from the configuration, in this order: a Deployment, a Service,
  // a claim, a ClusterRole, a ConfigMap of another namespace and a
  // ConfigMap that is gone; and locally a ConfigMap that this run applies.
  // kubectl answers for those that exist; the store counts changes from here.
  Inventory dropped() {
    // The orders 2 to 7 decide the sequence: candidates come highest first, so Service/old (3) is
    // deleted before Deployment old (2). The Service names its namespace and the Deployment leaves
    // it empty; both count as objects of shop.
    InventoryValue old{{{{"apps/v1", "Deployment", "", "old"}, 2},
                        {{"v1", "Service", "shop", "old"}, 3},
                        {{"v1", "PersistentVolumeClaim", "", "data"}, 4},
                        {{"rbac.authorization.k8s.io/v1", "ClusterRole", "", "reader"}, 5},
                        {{"v1", "ConfigMap", "kube-system", "patch"}, 6},
                        {{"v1", "ConfigMap", "", "gone"}, 7}},
                       {}};
    store.values[inventoryKey(kNs, kRepo)] = encodeInventoryValue(old).value();
    // The seventh object. It is no candidate, yet it counts in the total that pruneMax is measured
    // against, hence "2 of 7" in the limit tests.
    store.values[inventoryKey(kNs, "local")] =
        encodeInventoryValue({{{{"v1", "ConfigMap", "", "settings"}, 1}}, {}}).value();
    Inventory inventory = Inventory::load(store, kNs).value();
    // Records the local source alone. The repository is not recorded as applied, which is what
    // turns its six entries into candidates.
    EXPECT_TRUE(inventory.recordSource("local", {{"v1", "ConfigMap", "", "settings"}}));
    // The version of an item is the one kubectl serves; the ClusterRole has
    // no namespace.
    answerRead(R"({"apiVersion": "v1", "kind": "List", "items": [
      {"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "old", "namespace": "shop"}},
      {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "old", "namespace": "shop"}},
      {"apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": "data", "namespace": "shop"}},
      {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRole", "metadata": {"name": "reader"}}
    ]})",
               "Error from server (NotFound): configmaps \"gone\" not found\n", 1);
    // Reset after the setup has finished with the store, so that a test expecting zero changes
    // measures pruneObjects and nothing before it.
    store.changes = 0;
    return inventory;
  }
  // The objects of the inventory that are left in the repository's key.
  std::vector<std::string> leftOfTheRepository() {
    // Decodes the stored value rather than asking the Inventory, so it shows what was really
    // written back. The key has to exist: a source whose last entry is forgotten loses its key, so
    // this suits tests where something is kept.
    InventoryValue value = decodeInventoryValue(store.values.at(inventoryKey(kNs, kRepo))).value();
    std::vector<std::string> refs;
    for (const InventoryEntry& entry : value.current) refs.push_back(kubeRef(entry.object));
    return refs;
  }
  // An inventory whose one candidate is the local ConfigMap "old".
  Inventory oneCandidate() {
    // Emptied first because the table test calls this once per row, and the row before may have
    // left its key behind.
    store.values.clear();
    store.values[inventoryKey(kNs, "local")] =
        encodeInventoryValue({{{{"v1", "ConfigMap", "", "old"}, 1}}, {}}).value();
    Inventory inventory = Inventory::load(store, kNs).value();
    // Recording local with no objects means this run applied nothing from it, which makes
    // ConfigMap old a candidate. The key itself stays until pruning forgets the entry.
    EXPECT_TRUE(inventory.recordSource("local", {}));
    return inventory;
  }

  // An Inventory loaded from this store writes its changes back to it, so the store has to outlive
  // the inventories; as a member of the fixture it does.
  MemoryInventoryStore store;
  // Every kind of the candidates, once, in their order.
  const std::string getLine =
      "-n shop get ConfigMap,ClusterRole.v1.rbac.authorization.k8s.io,PersistentVolumeClaim,Service,"
      "Deployment.v1.apps -o json";
  KubectlOnPath kubectl;
};

// The default limit of 100% keeps pruneMax from refusing anything in tests that are about
// something else.
PruneSettings settings(const std::string& limit = "100%", bool dryRun = false) {
  return PruneSettings{kNs, parsePruneMax(limit).value(), dryRun};
}

TEST_F(PruneTest, DeletesInReverseOrderKeepsWhatTheRulesKeepAndForgetsWhatIsGone) {
  Inventory inventory = dropped();
  Result<std::vector<PrunedObject>> pruned;
  auto log = logLinesOf([&] { pruned = pruneObjects(inventory, settings()); });
  ASSERT_TRUE(pruned) << pruned.error().message;
  // One read, then one delete for each object that may go. The read exits with status 1 because of
  // the missing ConfigMap, yet a NotFound does not make it a failure.
  EXPECT_THAT(calls(),
              ElementsAre(getLine, "-n shop delete Service/old --ignore-not-found=true --wait=false",
                          "-n shop delete Deployment.v1.apps/old --ignore-not-found=true --wait=false"));
  // ConfigMap/gone appears neither here nor among the deletes: an object the cluster no longer has
  // is forgotten without a line.
  EXPECT_THAT(log, ElementsAre("Not pruning ConfigMap/patch: in namespace kube-system",
                               "Not pruning ClusterRole.v1.rbac.authorization.k8s.io/reader: cluster-scoped",
                               "Not pruning PersistentVolumeClaim/data: it holds data",
                               "Pruned: Service/old (applied from " + kRepo + ")",
                               "Pruned: Deployment.v1.apps/old (applied from " + kRepo + ")"));
  ASSERT_EQ(pruned->size(), 2u);
  EXPECT_EQ((*pruned)[0].ref, "Service/old");
  EXPECT_EQ((*pruned)[0].source, kRepo);
  // What was kept stays in the inventory; what is deleted or gone leaves it.
  EXPECT_THAT(leftOfTheRepository(),
              ElementsAre("PersistentVolumeClaim/data", "ClusterRole.v1.rbac.authorization.k8s.io/reader",
                          "ConfigMap/patch"));
}

// An ordered run's inventory is deleted wave by wave from the highest, and
// within a wave by stage in reverse, whatever order the objects were
// recorded in; without the setting, by order alone.
TEST_F(PruneTest, WithKindsTheHighestWaveGoesFirstThenTheStagesInReverse) {
  // The last number of an entry is its wave and the one before it its order. By order alone the
  // ConfigMap (3) goes first and the Service (1) last; by wave the Service (1) goes first, and the
  // two of wave 0 are then settled by stage.
  const InventoryValue value{{{{"v1", "ConfigMap", "", "settings"}, 3, 0},
                              {{"apps/v1", "Deployment", "", "web"}, 2, 0},
                              {{"v1", "Service", "", "db"}, 1, 1}},
                             {}};
  answerRead(R"({"apiVersion": "v1", "kind": "List", "items": [
    {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "settings", "namespace": "shop"}},
    {"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "web", "namespace": "shop"}},
    {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "db", "namespace": "shop"}}
  ]})",
             "", 0);
  const std::pair<bool, std::vector<std::string>> cases[] = {
      {false, {"ConfigMap/settings", "Deployment.v1.apps/web", "Service/db"}},
      {true, {"Service/db", "Deployment.v1.apps/web", "ConfigMap/settings"}},
  };
  for (const auto& [reverse, expected] : cases) {
    // A successful prune removes the entries it deleted, so each case starts from a freshly
    // written value.
    store.values.clear();
    store.values[inventoryKey(kNs, kRepo)] = encodeInventoryValue(value).value();
    // No source is recorded after the load, so all three entries of the repository are candidates.
    Inventory inventory = Inventory::load(store, kNs).value();
    PruneSettings ordered = settings();
    ordered.reverseKinds = reverse;
    Result<std::vector<PrunedObject>> pruned;
    logLinesOf([&] { pruned = pruneObjects(inventory, ordered); });
    ASSERT_TRUE(pruned) << pruned.error().message;
    std::vector<std::string> refs;
    for (const PrunedObject& object : *pruned) refs.push_back(object.ref);
    EXPECT_EQ(refs, expected) << reverse;
  }
}

TEST_F(PruneTest, TheLimitRefusesBeforeDeletingOrWritingAnything) {
  Inventory inventory = dropped();
  // 2 of the 7 objects, where 28% of 7 (1.96) allows 1.
  Result<std::vector<PrunedObject>> pruned;
  logLinesOf([&] { pruned = pruneObjects(inventory, settings("28%")); });
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().message, "Refusing to prune 2 of 7 objects of shop (pruneMax 28%)");
  // The read still happens, because the limit is applied to what would be deleted: four of the six
  // candidates are kept or already gone, which leaves 2.
  EXPECT_THAT(calls(), ElementsAre(getLine));
  // Zero also covers ConfigMap/gone: a refused prune does not even forget what the read found
  // missing.
  EXPECT_EQ(store.changes, 0);
}

TEST_F(PruneTest, ADryRunListsAndChangesNothing) {
  Inventory inventory = dropped();
  Result<std::vector<PrunedObject>> pruned;
  // A limit of 2 for two objects is the boundary: a count equal to pruneMax passes.
  auto log = logLinesOf([&] { pruned = pruneObjects(inventory, settings("2", true)); });
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(pruned->size(), 2u);
  EXPECT_THAT(calls(), ElementsAre(getLine));
  // The last two lines are compared, since the lines about kept objects come before them.
  EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
              ElementsAre("Would prune: Service/old (applied from " + kRepo + ")",
                          "Would prune: Deployment.v1.apps/old (applied from " + kRepo + ")"));
  EXPECT_EQ(store.changes, 0);

  // Over the limit, a dry run still lists them, then fails as the run would.
  Result<std::vector<PrunedObject>> over;
  // The same inventory serves again, because the dry run before it left both the inventory and the
  // cluster untouched.
  logLinesOf([&] { over = pruneObjects(inventory, settings("1", true)); });
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Refusing to prune 2 of 7 objects of shop (pruneMax 1)");
}

TEST_F(PruneTest, AFailedDeleteStopsAndForgetsOnlyWhatWasDeleted) {
  Inventory inventory = dropped();
  // Service/old goes first, then Deployment.v1.apps/old.
  kubectl->answer("delete-objects", 2, "", 1, "Error from server (Forbidden): not allowed\n");
  Result<std::vector<PrunedObject>> pruned;
  auto log = logLinesOf([&] { pruned = pruneObjects(inventory, settings()); });
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().message, "Failed to prune Deployment.v1.apps/old: exit status 1");
  // The Pruned line for the Service precedes the failure, so the log tells how far the run got
  // before it stopped.
  EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
              ElementsAre("Pruned: Service/old (applied from " + kRepo + ")",
                          "Command 'kubectl -n shop delete Deployment.v1.apps/old --ignore-not-found=true "
                          "--wait=false' returned with non-zero code: exit status 1",
                          "Error from server (Forbidden): not allowed"));
  // The Deployment stays recorded because its delete was not confirmed, so a later run can still
  // find it. Service/old has left, and so has ConfigMap/gone, although the run as a whole failed.
  EXPECT_THAT(leftOfTheRepository(),
              ElementsAre("Deployment.v1.apps/old", "PersistentVolumeClaim/data",
                          "ClusterRole.v1.rbac.authorization.k8s.io/reader", "ConfigMap/patch"));
}

TEST_F(PruneTest, AStopRequestEndsThePruningBeforeTheNextDelete) {
  Inventory inventory = dropped();
  // Counts the calls of the checkpoint. It lives outside the lambda, which captures it by
  // reference, so the count carries over from one call to the next.
  int asked = 0;
  Result<std::vector<PrunedObject>> pruned;
  logLinesOf([&] {
    pruned = pruneObjects(inventory, settings(), [&]() -> Result<void> {
      // The first call lets Service/old be deleted; the second fails before Deployment old is. The
      // checkpoint's own error comes back unchanged as the result of pruneObjects.
      if (++asked == 2) return fail("Stopped by signal: terminated");
      return {};
    });
  });
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().message, "Stopped by signal: terminated");
  EXPECT_EQ(calls().size(), 2u);  // the read and one delete
}

TEST_F(PruneTest, ReadingTheCandidates) {
  struct Case {
    std::string name;
    // What kubectl prints on standard output and standard error, and its exit status as text,
    // converted when the answer is scripted.
    std::string output, errors, status;
    std::string error;  // empty: read, and the ConfigMap pruned or not
    // Looked at when error is empty: true if the ConfigMap was found and deleted, false if it was
    // absent and merely forgotten.
    bool deleted = false;
  };
  // Exit status 1 does not decide a row by itself. It counts as "nothing there" when the errors
  // are NotFound, with or without warnings, or say that the type asked for is not served. Warnings
  // alone, an unserved type that was not asked for, or a Forbidden beside a NotFound make the read
  // fail. Status 0 is not enough either: the answer must be JSON of the expected shape, with a
  // name on each item.
  const Case cases[] = {
      {"one object asked for comes back alone, not in a List",
       R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "old", "namespace": "shop"}})", "",
       "0", "", true},
      {"one object missing: no List, only NotFound", "",
       "Error from server (NotFound): configmaps \"old\" not found\n", "1", "", false},
      {"a deprecation warning before the NotFound", "",
       "Warning: v1 ConfigMap is deprecated\nError from server (NotFound): configmaps \"old\" not found\n", "1",
       "", false},
      {"its type not served: nothing is left to ask for", "",
       "error: the server doesn't have a resource type \"ConfigMap\"\n", "1", "", false},
      {"a type not served that the call did not ask for", "",
       "error: the server doesn't have a resource type \"Widget\"\n", "1",
       "Failed to read the objects to prune: exit status 1"},
      {"warnings alone", "", "Warning: v1 ConfigMap is deprecated\n", "1",
       "Failed to read the objects to prune: exit status 1"},
      {"an empty List", R"({"kind": "List", "items": []})", "", "0", "", false},
      {"kubectl fails without a List", "", "Unable to connect to the server\n", "1",
       "Failed to read the objects to prune: exit status 1"},
      {"a List, but also another failure", R"({"kind": "List", "items": []})",
       "Error from server (NotFound): configmaps \"x\" not found\nError from server (Forbidden): configmaps "
       "is "
       "forbidden\n",
       "1", "Failed to read the objects to prune: exit status 1"},
      {"an answer that is not JSON", "ConfigMap/old", "", "0",
       "Failed to read the objects to prune: The JSON document has an improper structure: missing or "
       "superfluous "
       "commas, braces, missing keys, etc."},
      {"an answer that is no List", "[1]", "", "0",
       "Failed to read the objects to prune: no List in kubectl's answer"},
      {"an item without a name",
       R"({"kind": "List", "items": [{"apiVersion": "v1", "kind": "ConfigMap", "metadata": {}}]})", "", "0",
       "Failed to read the objects to prune: an item without apiVersion, kind or metadata.name in kubectl's "
       "answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the call counts checked below would include those of earlier rows.
    kubectl->forgetCalls();
    answerRead(c.output, c.errors, std::stoi(c.status));
    Inventory inventory = oneCandidate();
    Result<std::vector<PrunedObject>> pruned;
    auto log = logLinesOf([&] { pruned = pruneObjects(inventory, settings()); });
    if (!c.error.empty()) {
      ASSERT_FALSE(pruned);
      EXPECT_EQ(pruned.error().message, c.error);
      // The one call is the read: a failed read must not lead to a delete.
      EXPECT_EQ(calls().size(), 1u);
      // Nothing is forgotten when the cluster could not be read.
      EXPECT_TRUE(store.values.contains(inventoryKey(kNs, "local")));
      // A failed row has no list of pruned objects, so the checks below do not apply to it.
      continue;
    }
    ASSERT_TRUE(pruned) << pruned.error().message;
    EXPECT_EQ(pruned->size(), c.deleted ? 1u : 0u);
    // A deleted object costs a read and a delete, an absent one the read alone.
    EXPECT_EQ(calls().size(), c.deleted ? 2u : 1u);
    // Holds for both outcomes: deleted or found missing, the only entry leaves the inventory and
    // its key goes with it.
    EXPECT_FALSE(store.values.contains(inventoryKey(kNs, "local")));
  }
  // The failed read is logged as other kubectl failures are.
  answerRead("", "Unable to connect to the server\n", 1);
  Inventory inventory = oneCandidate();
  // The result is discarded because the table already checks this error; here the log lines
  // matter.
  auto log = logLinesOf([&] { (void)pruneObjects(inventory, settings()); });
  EXPECT_THAT(
      log,
      ElementsAre("Command 'kubectl -n shop get ConfigMap -o json' returned with non-zero code: exit "
                  "status 1",
                  "Unable to connect to the server"));
}

// The inventory entry alone shows that the object belongs to another namespace, so no candidate is
// left to ask the cluster about. In the other tests a ConfigMap of another namespace does not
// avoid the read, since further candidates need it.
TEST_F(PruneTest, NoCandidateNoKubectl) {
  store.values[inventoryKey(kNs, "local")] =
      encodeInventoryValue({{{{"v1", "ConfigMap", "other", "x"}, 1}}, {}}).value();
  Inventory inventory = Inventory::load(store, kNs).value();
  ASSERT_TRUE(inventory.recordSource("local", {}));
  Result<std::vector<PrunedObject>> pruned;
  auto log = logLinesOf([&] { pruned = pruneObjects(inventory, settings()); });
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_THAT(*pruned, IsEmpty());
  EXPECT_THAT(log, ElementsAre("Not pruning ConfigMap/x: in namespace other"));
  EXPECT_THAT(calls(), IsEmpty());
}

}  // namespace
}  // namespace quorvane
