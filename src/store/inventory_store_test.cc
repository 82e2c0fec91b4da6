// The inventory's view of the store, against a real redis-server
// (tests/world) and through a dry run's view.
#include "store/inventory_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/inventory.h"
#include "world/memory_inventory.h"
#include "store/dry_run_store.h"
#include "store/redis_store.h"
#include "world/redis_server.h"

namespace quorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::candidateLines;
using testing::configMap;
using testing::deployment;
using testing::kNs;
using testing::kRepo;
using testing::logLinesOf;
using testing::RedisServer;

class RedisInventoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RedisServer::start();
    ASSERT_TRUE(started) << started.error().message;
    server_ = std::move(*started);
    store_ = openStore();
    ASSERT_NE(store_, nullptr);
  }

  std::unique_ptr<KeyValueStore> openStore() {
    auto address = redisAddressFromOption(server_->address());
    EXPECT_TRUE(address) << address.error().message;
    auto store = openRedisStore(*address);
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }
  // A command on a connection of its own, for what the store does not show.
  std::string command(const std::vector<std::string>& words) {
    auto reply = server_->command(words);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : "";
  }

  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<KeyValueStore> store_;
};

TEST_F(RedisInventoryStoreTest, ReadsWritesListsAndClearsOneNamespace) {
  InventoryRecords records(*store_, kNs);
  const std::string masked = "https://ci:xxxxx@git.example.com/r.git";
  const std::string local = inventoryKey(kNs, "local");
  const std::string repo = inventoryKey(kNs, masked);
  ASSERT_TRUE(records.write(masked, "b"));
  ASSERT_TRUE(records.write("local", "a\tvalue\n"));
  ASSERT_TRUE(InventoryRecords(*store_, "shop2").write("local", "other namespace"));
  command({"set", "quorvane/shop/" + kRepo, "a state key"});
  EXPECT_EQ(command({"get", local}), "a\tvalue\n");
  EXPECT_EQ(records.read("local").value(), "a\tvalue\n");
  EXPECT_EQ(records.read("missing").value(), std::nullopt);
  EXPECT_THAT(records.sources().value(), ElementsAre(masked, "local"));
  EXPECT_EQ(records.shownKey("https://ci:s3cr3t@h/x.git"), inventoryKey(kNs, "https://ci:xxxxx@h/x.git"));

  // The dry-run view changes nothing on the server and lists what it would.
  auto view = newDryRunStore(openStore());
  InventoryRecords planned(*view, kNs);
  ASSERT_TRUE(planned.write("https://new.example.com/n.git", "n"));
  ASSERT_TRUE(planned.remove("local"));
  EXPECT_EQ(planned.read("local").value(), std::nullopt);
  EXPECT_EQ(planned.read(masked).value(), "b");
  auto wouldRemove = logLinesOf([&] { ASSERT_TRUE(planned.clear()); });
  EXPECT_THAT(wouldRemove,
              ElementsAre("Would remove: " + repo,
                          "Would remove: " + inventoryKey(kNs, "https://new.example.com/n.git")));
  EXPECT_THAT(records.sources().value(), ElementsAre(masked, "local"));
  EXPECT_EQ(records.read("local").value(), "a\tvalue\n");

  auto removing = logLinesOf([&] { ASSERT_TRUE(records.clear()); });
  EXPECT_THAT(removing, ElementsAre("Removing: " + repo, "Removing: " + local));
  EXPECT_THAT(records.sources().value(), IsEmpty());
  EXPECT_EQ(command({"get", inventoryKey("shop2", "local")}), "other namespace");
  EXPECT_EQ(command({"get", "quorvane/shop/" + kRepo}), "a state key");
}

TEST_F(RedisInventoryStoreTest, AnInventoryRoundTripsThroughTheServer) {
  {
    auto first = Inventory::load(*store_, kNs);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->recordSource("local", {configMap("settings"), deployment("web")}));
  }
  auto second = Inventory::load(*store_, kNs);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->objectsBeforeRun(), 2u);
  ASSERT_TRUE(second->recordSource("local", {configMap("settings")}));
  EXPECT_THAT(candidateLines(*second), ElementsAre("Deployment.v1.apps/web local 2"));
  ASSERT_TRUE(second->forget({deployment("web")}));
  EXPECT_EQ(command({"get", inventoryKey(kNs, "local")}),
            "quorvane-objects v1\ncurrent\t3\tv1\tConfigMap\t\tsettings\n");
}

// A value of the wrong type stops the load with an error that names its key.
TEST_F(RedisInventoryStoreTest, AKeyOfTheWrongTypeStopsTheLoadNamingIt) {
  command({"hset", inventoryKey(kNs, "local"), "field", "x"});
  auto loaded = Inventory::load(*store_, kNs);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message,
            "WRONGTYPE Operation against a key holding the wrong kind of value (key " +
                inventoryKey(kNs, "local") + ")");
}

}  // namespace
}  // namespace quorvane
