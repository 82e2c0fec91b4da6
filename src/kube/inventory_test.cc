#include "kube/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "world/log.h"
#include "world/memory_inventory.h"

namespace quorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::candidateLines;
using testing::logLinesOf;
using testing::kNs;
using testing::kRepo;
using testing::configMap;
using testing::deployment;
using testing::MemoryInventoryStore;

const std::string kOld = "https://git.example.com/shop/old.git";


TEST(InventoryValue, EncodesTheDocumentedLinesAndReadsThemBack) {
  const InventoryValue value{
      {{deployment("web"), 7}, {{"v1", "Service", "shop", "web"}, 8}},
      {{{"batch/v1", "CronJob", "", "nightly"}, 3}},
  };
  auto text = encodeInventoryValue(value);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "quorvane-objects v1\n"
            "current\t7\tapps/v1\tDeployment\t\tweb\n"
            "current\t8\tv1\tService\tshop\tweb\n"
            "pending\t3\tbatch/v1\tCronJob\t\tnightly\n");
  auto read = decodeInventoryValue(*text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, value);

  auto empty = decodeInventoryValue("quorvane-objects v1\n");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, InventoryValue{});
}

// The wave of an ordered run is a seventh field, written only when it is not
// 0: the values of runs without waves stay byte for byte as they were.
TEST(InventoryValue, AWaveIsASeventhFieldOnlyWhenItIsNotZero) {
  const InventoryValue value{
      {{deployment("web"), 7, 2}, {configMap("web"), 8, 0}},
      {{{"batch/v1", "CronJob", "", "nightly"}, 3, -1}},
  };
  auto text = encodeInventoryValue(value);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "quorvane-objects v1\n"
            "current\t7\tapps/v1\tDeployment\t\tweb\t2\n"
            "current\t8\tv1\tConfigMap\t\tweb\n"
            "pending\t3\tbatch/v1\tCronJob\t\tnightly\t-1\n");
  auto read = decodeInventoryValue(*text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, value);
  // One spelling per wave, the writer's: no "0", no sign or leading zero.
  for (const std::string wave : {"0", "+2", "02", "-0"}) {
    auto read = decodeInventoryValue("quorvane-objects v1\ncurrent\t1\tv1\tConfigMap\t\ta\t" + wave + "\n");
    ASSERT_FALSE(read) << wave;
    EXPECT_EQ(read.error().message, "line 2: invalid wave \"" + wave + "\"");
  }
}

TEST(InventoryValue, DamageIsAnErrorNeverAPartialValue) {
  const std::string header = "quorvane-objects v1\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "line 1: empty value"},
      {"quorvane-objects v1", "line 1: truncated: no line feed at its end"},
      {"quorvane-objects v2\n", "line 1: not an inventory value (expected \"quorvane-objects v1\")"},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4\n",
       "line 1: not an inventory value (expected \"quorvane-objects v1\")"},
      {header + "current\t1\tv1\tConfigMap\t\ta\ncurrent\t2\tv1\tConfigMap\t\tb",
       "line 3: truncated: no line feed at its end"},
      {header + "current\t1\tv1\tConfigMap\ta\n", "line 2: expected 6 tab-separated fields, found 5"},
      {header + "\n", "line 2: expected 6 tab-separated fields, found 1"},
      {header + "current\t1\tv1\tConfigMap\t\ta\t1\textra\n",
       "line 2: expected 6 tab-separated fields, found 8"},
      {header + "current\t1\tv1\tConfigMap\t\ta\textra\n", "line 2: invalid wave \"extra\""},
      {header + "current\t1\tv1\tConfigMap\t\ta\t\n", "line 2: invalid wave \"\""},
      {header + "current\t1\tv1\tConfigMap\t\ta\t2147483648\n", "line 2: invalid wave \"2147483648\""},
      {header + "deleted\t1\tv1\tConfigMap\t\ta\n", "line 2: unknown state \"deleted\""},
      {header + "current\t-1\tv1\tConfigMap\t\ta\n", "line 2: invalid order \"-1\""},
      {header + "current\tx\tv1\tConfigMap\t\ta\n", "line 2: invalid order \"x\""},
      // The writer never writes a leading zero: each value has one spelling.
      {header + "current\t07\tv1\tConfigMap\t\ta\n", "line 2: invalid order \"07\""},
      {header + "current\t00\tv1\tConfigMap\t\ta\n", "line 2: invalid order \"00\""},
      {header + "current\t1\tv1\tConfigMap\t\ta\n" + "pending\t2\tv1\tConfigMap\t\tb\n" +
           "current\t3\tv1\tConfigMap\t\tc\n",
       "line 4: a current entry after a pending one"},
      {header + "current\t1234567890123456789\tv1\tConfigMap\t\ta\n",
       "line 2: invalid order \"1234567890123456789\""},
      {header + "current\t1\tv1\tConfigMap\t\t\n", "line 2: an empty apiVersion, kind or name"},
      {header + "current\t1\t\tConfigMap\t\ta\n", "line 2: an empty apiVersion, kind or name"},
      {header + "current\t1\tv1\tConfigMap\t\ta\r\n", "line 2: a carriage return"},
  };
  for (const auto& [text, error] : cases) {
    auto read = decodeInventoryValue(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, error) << text;
  }
}

TEST(InventoryValue, RefusesFieldsTheFormatCannotCarry) {
  const KubeObject a{"v1", "ConfigMap", "", "a"};
  const std::tuple<KubeObject, long long, std::string> cases[] = {
      {{"v1", "ConfigMap", "", "a\tb"}, 1, "cannot record ConfigMap/a\tb: a tab or line break in a field"},
      {{"v1", "ConfigMap", "sh\nop", "a"}, 1, "cannot record ConfigMap/a: a tab or line break in a field"},
      {{"v1", "", "", "a"}, 1, "cannot record /a: no kind"},
      {{"", "ConfigMap", "", "a"}, 1, "cannot record ConfigMap/a: no apiVersion"},
      {{"v1", "ConfigMap", "", ""}, 1, "cannot record ConfigMap/: no name"},
      // Orders the reader would call damaged are never written.
      {a, -1, "cannot record ConfigMap/a: order -1 outside 0 to 999999999999999999"},
      {a, kMaxInventoryOrder + 1,
       "cannot record ConfigMap/a: order 1000000000000000000 outside 0 to 999999999999999999"},
  };
  for (const auto& [object, order, error] : cases) {
    auto text = encodeInventoryValue(InventoryValue{{{object, order}}, {}});
    ASSERT_FALSE(text) << error;
    EXPECT_EQ(text.error().message, error);
  }
  auto highest = encodeInventoryValue(InventoryValue{{{a, kMaxInventoryOrder}}, {{a, 0}}});
  ASSERT_TRUE(highest) << highest.error().message;
  EXPECT_EQ(*highest,
            "quorvane-objects v1\n"
            "current\t999999999999999999\tv1\tConfigMap\t\ta\n"
            "pending\t0\tv1\tConfigMap\t\ta\n");
}

TEST(SameObject, ComparesGroupKindNamespaceAndNameButNotTheVersion) {
  const KubeObject hpa{"autoscaling/v1", "HorizontalPodAutoscaler", "", "web"};
  EXPECT_TRUE(sameObject(hpa, {"autoscaling/v2", "HorizontalPodAutoscaler", "", "web"}, kNs));
  EXPECT_TRUE(sameObject(hpa, {"autoscaling/v1", "HorizontalPodAutoscaler", kNs, "web"}, kNs));
  EXPECT_FALSE(sameObject(hpa, {"autoscaling/v1", "HorizontalPodAutoscaler", "other", "web"}, kNs));
  EXPECT_FALSE(sameObject(hpa, {"example.com/v1", "HorizontalPodAutoscaler", "", "web"}, kNs));
  EXPECT_FALSE(sameObject(configMap("web"), {"v1", "Secret", "", "web"}, kNs));
  EXPECT_FALSE(sameObject(configMap("web"), configMap("web2"), kNs));
}

// Sets up the store as earlier runs left it.
void seed(MemoryInventoryStore& store, const std::string& source, const InventoryValue& value) {
  store.values[inventoryKey(kNs, source)] = encodeInventoryValue(value).value();
}

InventoryValue valueOf(MemoryInventoryStore& store, const std::string& source) {
  auto found = store.values.find(inventoryKey(kNs, source));
  if (found == store.values.end()) return {};
  return decodeInventoryValue(found->second).value();
}

TEST(Inventory, FirstRunRecordsEverySourceAndHasNoCandidate) {
  MemoryInventoryStore store;
  store.values["quorvane-objects/other/local"] = "not even read";
  auto inventory = Inventory::load(store, kNs);
  ASSERT_TRUE(inventory) << inventory.error().message;
  EXPECT_EQ(inventory->objectsBeforeRun(), 0u);
  ASSERT_TRUE(inventory->recordSource("local", {configMap("settings")}));
  // A repository skipped in the first run is not known yet: nothing of it
  // is recorded, and nothing of it can be a candidate.
  inventory->keepSource(kOld);
  ASSERT_TRUE(inventory->recordSource(kRepo, {deployment("api"), configMap("api")}));
  EXPECT_THAT(candidateLines(*inventory), IsEmpty());
  EXPECT_EQ(valueOf(store, "local"), (InventoryValue{{{configMap("settings"), 1}}, {}}));
  EXPECT_EQ(valueOf(store, kRepo), (InventoryValue{{{deployment("api"), 2}, {configMap("api"), 3}}, {}}));
  EXPECT_FALSE(store.values.contains(inventoryKey(kNs, kOld)));
}

TEST(Inventory, CandidatesOfTheSourcesOfARun) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, InventoryValue>> before;
    std::function<void(Inventory&)> run;
    std::vector<std::string> candidates;
  };
  const std::vector<Case> cases = {
      {"a file removed from a repository: only its objects",
       {{"local", {{{configMap("settings"), 1}}, {}}},
        {kRepo, {{{deployment("api"), 2}, {configMap("api"), 3}}, {}}}},
       [](Inventory& inventory) {
         ASSERT_TRUE(inventory.recordSource("local", {configMap("settings")}));
         ASSERT_TRUE(inventory.recordSource(kRepo, {deployment("api")}));
       },
       {"ConfigMap/api " + kRepo + " 3"}},
      {"a pinned repository keeps its objects",
       {{"local", {{{configMap("settings"), 1}}, {}}}, {kRepo, {{{deployment("api"), 2}}, {}}}},
       [](Inventory& inventory) {
         ASSERT_TRUE(inventory.recordSource("local", {configMap("settings")}));
         inventory.keepSource(kRepo);
       },
       {}},
      {"a repository dropped from the configuration contains nothing, latest first",
       {{"local", {{{configMap("settings"), 1}}, {}}},
        {kOld, {{{deployment("old"), 2}, {configMap("old"), 4}}, {{configMap("older"), 3}}}}},
       [](Inventory& inventory) { ASSERT_TRUE(inventory.recordSource("local", {configMap("settings")})); },
       {"ConfigMap/old " + kOld + " 4", "ConfigMap/older " + kOld + " 3",
        "Deployment.v1.apps/old " + kOld + " 2"}},
      {"a skipped repository's pending objects are still candidates",
       {{kRepo, {{{deployment("api"), 5}}, {{configMap("api"), 3}}}}},
       [](Inventory& inventory) {
         ASSERT_TRUE(inventory.recordSource("local", {}));
         inventory.keepSource(kRepo);
       },
       {"ConfigMap/api " + kRepo + " 3"}},
      {"a source with a file that could not be read still contains what it did",
       {{kRepo, {{{deployment("api"), 2}, {configMap("api"), 3}}, {{configMap("older"), 1}}}}},
       [](Inventory& inventory) { ASSERT_TRUE(inventory.recordSource(kRepo, {deployment("api")}, false)); },
       {"ConfigMap/older " + kRepo + " 1"}},
      {"an object moved to another source is not a candidate",
       {{"local", {{{configMap("shared"), 1}}, {}}}},
       [](Inventory& inventory) {
         ASSERT_TRUE(inventory.recordSource("local", {}));
         ASSERT_TRUE(inventory.recordSource(kRepo, {configMap("shared")}));
       },
       {}},
      {"a new version of the same object is the same object",
       {{"local", {{{{"autoscaling/v1", "HorizontalPodAutoscaler", "", "web"}, 1}}, {}}}},
       [](Inventory& inventory) {
         ASSERT_TRUE(
             inventory.recordSource("local", {{"autoscaling/v2", "HorizontalPodAutoscaler", "shop", "web"}}));
       },
       {}},
      {"the same object in two dropped sources is one candidate, from its latest application",
       {{kOld, {{{configMap("x"), 2}}, {}}}, {kRepo, {{}, {{configMap("x"), 6}}}}},
       [](Inventory& inventory) { ASSERT_TRUE(inventory.recordSource("local", {})); },
       {"ConfigMap/x " + kRepo + " 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryInventoryStore store;
    for (const auto& [source, value] : c.before) seed(store, source, value);
    auto inventory = Inventory::load(store, kNs);
    ASSERT_TRUE(inventory) << inventory.error().message;
    c.run(*inventory);
    EXPECT_EQ(candidateLines(*inventory), c.candidates);
  }
}

// A run that fails between two sources has rewritten the first one; the
// objects it no longer contains wait as pending, and the next run, which
// finds that source's commit deployed and skips it, still prunes them.
TEST(Inventory, ARunFailingBetweenSourcesLosesNoCandidate) {
  MemoryInventoryStore store;
  seed(store, "local", {{{configMap("settings"), 1}}, {}});
  seed(store, kRepo, {{{deployment("api"), 2}, {configMap("api"), 3}}, {}});
  seed(store, kOld, {{{deployment("web"), 4}}, {}});
  {
    auto failing = Inventory::load(store, kNs);
    ASSERT_TRUE(failing) << failing.error().message;
    ASSERT_TRUE(failing->recordSource("local", {configMap("settings")}));
    ASSERT_TRUE(failing->recordSource(kRepo, {deployment("api")}));
    // ... the run stops here, before kOld and before pruning.
  }
  EXPECT_EQ(valueOf(store, kRepo), (InventoryValue{{{deployment("api"), 6}}, {{configMap("api"), 3}}}));

  auto next = Inventory::load(store, kNs);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->objectsBeforeRun(), 4u);
  ASSERT_TRUE(next->recordSource("local", {configMap("settings")}));
  next->keepSource(kRepo);
  ASSERT_TRUE(next->recordSource(kOld, {deployment("web")}));
  EXPECT_THAT(candidateLines(*next), ElementsAre("ConfigMap/api " + kRepo + " 3"));
  // Orders go on from the highest recorded one.
  EXPECT_EQ(valueOf(store, "local"), (InventoryValue{{{configMap("settings"), 7}}, {}}));
}

TEST(Inventory, RecordingTwiceInARunAddsAndAnObjectLeavesOnlyWhenForgotten) {
  MemoryInventoryStore store;
  seed(store, kRepo, {{{deployment("api"), 1}, {configMap("a"), 2}}, {}});
  seed(store, kOld, {{{deployment("old"), 3}}, {{configMap("shared"), 4}}});
  auto inventory = Inventory::load(store, kNs);
  ASSERT_TRUE(inventory) << inventory.error().message;
  ASSERT_TRUE(inventory->recordSource(kRepo, {deployment("api")}));
  ASSERT_TRUE(inventory->recordSource(kRepo, {configMap("shared")}));
  EXPECT_EQ(valueOf(store, kRepo),
            (InventoryValue{{{deployment("api"), 5}, {configMap("shared"), 6}}, {{configMap("a"), 2}}}));
  EXPECT_THAT(candidateLines(*inventory),
              ElementsAre("Deployment.v1.apps/old " + kOld + " 3", "ConfigMap/a " + kRepo + " 2"));

  store.changes = 0;
  ASSERT_TRUE(inventory->forget({deployment("old"), configMap("a")}));
  // kOld held only what was deleted and an object kRepo now contains: its
  // key goes. kRepo loses its pending entry.
  EXPECT_FALSE(store.values.contains(inventoryKey(kNs, kOld)));
  EXPECT_EQ(valueOf(store, kRepo), (InventoryValue{{{deployment("api"), 5}, {configMap("shared"), 6}}, {}}));
  EXPECT_EQ(store.changes, 2);
  // Nothing changed: nothing written.
  ASSERT_TRUE(inventory->forget({deployment("unknown")}));
  EXPECT_EQ(store.changes, 2);
}

// Each object keeps the wave of its latest application, current or
// pending, so that pruning can go through the waves in reverse.
TEST(Inventory, ObjectsKeepTheWaveOfTheirLatestApplication) {
  MemoryInventoryStore store;
  seed(store, "local", {{{deployment("web"), 1, 3}, {configMap("gone"), 2, 5}}, {}});
  auto inventory = Inventory::load(store, kNs);
  ASSERT_TRUE(inventory) << inventory.error().message;
  ASSERT_TRUE(inventory->recordSource("local", {deployment("web"), configMap("new")}, true, {1, -2}));
  EXPECT_EQ(valueOf(store, "local"),
            (InventoryValue{{{deployment("web"), 3, 1}, {configMap("new"), 4, -2}}, {{configMap("gone"), 2, 5}}}));
  std::vector<PruneCandidate> candidates = inventory->candidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].object, configMap("gone"));
  EXPECT_EQ(candidates[0].wave, 5);
}

TEST(Inventory, ADamagedValueStopsTheLoad) {
  MemoryInventoryStore store;
  seed(store, "local", {{{configMap("settings"), 1}}, {}});
  store.values[inventoryKey(kNs, "https://u:secret@git.example.com/r.git")] = "quorvane-objects v1\nbroken\n";
  auto inventory = Inventory::load(store, kNs);
  ASSERT_FALSE(inventory);
  EXPECT_EQ(
      inventory.error().message,
      "Damaged inventory quorvane-objects/shop/https://u:xxxxx@git.example.com/r.git: line 2: expected 6 "
      "tab-separated fields, found 1");
}

// The writer never gives an order the reader refuses: the highest order a
// value may hold is given once; after it, a load stops the run before
// anything is applied, and a source that would need more is refused before
// anything is written.
TEST(Inventory, OrdersStopAtTheHighestTheReaderAccepts) {
  const long long highest = kMaxInventoryOrder;
  EXPECT_EQ(highest, 999999999999999999LL);
  const std::string header = "quorvane-objects v1\n";
  EXPECT_TRUE(decodeInventoryValue(header + "current\t999999999999999999\tv1\tConfigMap\t\ta\n"));
  EXPECT_FALSE(decodeInventoryValue(header + "current\t1000000000000000000\tv1\tConfigMap\t\ta\n"));

  MemoryInventoryStore store;
  seed(store, kRepo, {{{deployment("api"), highest - 1}}, {}});
  {
    auto inventory = Inventory::load(store, kNs);
    ASSERT_TRUE(inventory) << inventory.error().message;
    store.changes = 0;
    auto tooMany = inventory->recordSource("local", {configMap("a"), configMap("b")});
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().message,
              "Cannot record more objects in the inventory of shop: local's 2 objects would need "
              "orders past 999999999999999999");
    EXPECT_EQ(store.changes, 0);
    ASSERT_TRUE(inventory->recordSource("local", {configMap("a")}));
  }
  EXPECT_EQ(valueOf(store, "local"), (InventoryValue{{{configMap("a"), highest}}, {}}));

  auto full = Inventory::load(store, kNs);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message,
            "Cannot record more objects in the inventory of shop: quorvane-objects/shop/local holds "
            "order 999999999999999999, the highest it can hold");
}

TEST(KeptWithoutAsking, OtherNamespacesAndClaimsAreNeverPruned) {
  const std::pair<KubeObject, std::optional<std::string>> cases[] = {
      {configMap("a"), std::nullopt},
      {{"v1", "ConfigMap", "shop", "a"}, std::nullopt},
      {{"v1", "ConfigMap", "kube-system", "a"}, "in namespace kube-system"},
      {{"v1", "PersistentVolumeClaim", "", "data"}, "it holds data"},
      {{"v1", "PersistentVolumeClaim", "other", "data"}, "in namespace other"},
      // Another group's kind of that name is not the core claim.
      {{"example.com/v1", "PersistentVolumeClaim", "", "data"}, std::nullopt},
  };
  for (const auto& [object, why] : cases) EXPECT_EQ(keptWithoutAsking(object, kNs), why) << kubeRef(object);
}

TEST(ParsePruneMax, CountsAndPercentages) {
  const std::tuple<std::string, bool, long long, std::string> cases[] = {
      {"", true, 50, "50%"}, {"<no value>", true, 50, "50%"}, {"10", false, 10, "10"},  {"0", false, 0, "0"},
      {"0%", true, 0, "0%"}, {"100%", true, 100, "100%"},     {"007", false, 7, "007"},
  };
  for (const auto& [text, percentage, value, shown] : cases) {
    auto limit = parsePruneMax(text);
    ASSERT_TRUE(limit) << text << ": " << limit.error().message;
    EXPECT_EQ(limit->percentage, percentage) << text;
    EXPECT_EQ(limit->value, value) << text;
    EXPECT_EQ(limit->text, shown) << text;
  }
  const std::string advice = "; write it as a count such as \"10\" or a percentage such as \"50%\"";
  const std::pair<std::string, std::string> errors[] = {
      {"-1", "Invalid pruneMax \"-1\": it must not be negative" + advice},
      {"-5%", "Invalid pruneMax \"-5%\": it must not be negative" + advice},
      {"101%", "Invalid pruneMax \"101%\": a percentage cannot exceed 100%" + advice},
      {"12.5%", "Invalid pruneMax \"12.5%\": it is neither a whole count nor a whole percentage" + advice},
      {"%", "Invalid pruneMax \"%\": it is neither a whole count nor a whole percentage" + advice},
      {"50 %", "Invalid pruneMax \"50 %\": it is neither a whole count nor a whole percentage" + advice},
      {"half", "Invalid pruneMax \"half\": it is neither a whole count nor a whole percentage" + advice},
      {"1234567890123456789", "Invalid pruneMax \"1234567890123456789\": the count is too large" + advice},
  };
  for (const auto& [text, error] : errors) {
    auto limit = parsePruneMax(text);
    ASSERT_FALSE(limit) << text;
    EXPECT_EQ(limit.error().message, error);
  }
}

// A percentage rounds the allowance down: the limit is a promise never to
// delete more than that share, so 50% of 3 objects allows 1, not 2.
TEST(CheckPruneLimit, RefusesMoreThanTheLimitRoundedDown) {
  const std::tuple<std::string, std::size_t, std::size_t, bool> cases[] = {
      {"50%", 1, 2, true},  {"50%", 2, 3, false}, {"50%", 1, 3, true}, {"50%", 1, 1, false},
      {"50%", 0, 0, true},  {"100%", 4, 4, true}, {"0%", 1, 9, false}, {"0%", 0, 9, true},
      {"33%", 1, 3, false}, {"34%", 1, 3, true},  {"2", 2, 100, true}, {"2", 3, 100, false},
      {"0", 1, 1, false},   {"0", 0, 5, true},
  };
  for (const auto& [text, count, total, allowed] : cases) {
    auto checked = checkPruneLimit(parsePruneMax(text).value(), count, total, kNs);
    EXPECT_EQ(checked.has_value(), allowed) << text << " " << count << "/" << total;
  }
  auto refused = checkPruneLimit(parsePruneMax("").value(), 3, 4, kNs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Refusing to prune 3 of 4 objects of shop (pruneMax 50%)");
}

}  // namespace
}  // namespace quorvane
