#include "store/inventory_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/inventory.h"
#include "store/redis_address.h"
#include "world/log.h"
#include "world/memory_inventory.h"
#include "world/redis_server.h"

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

// The store against a real redis-server on 127.0.0.1.
class RedisInventoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::RedisServer::start();
    ASSERT_TRUE(started) << started.error().message;
    server_ = std::move(*started);
    auto address = parseRedisAddress(server_->address(), std::nullopt);
    ASSERT_TRUE(address) << address.error().message;
    address_ = *address;
  }

  std::unique_ptr<InventoryStore> openStore() {
    auto store = NewRedisInventoryStore(address_);
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }
  // A command on a connection of its own, for what the store does not show.
  RedisReply command(std::initializer_list<std::string_view> words) {
    auto connection = RedisConnection::open(address_);
    EXPECT_TRUE(connection) << connection.error().message;
    auto reply = (*connection)->command(words);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : RedisReply{};
  }

 private:
  std::unique_ptr<testing::RedisServer> server_;
  RedisAddress address_;
};

TEST_F(RedisInventoryStoreTest, ReadsWritesListsAndClearsOneNamespace) {
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  const std::string local = inventoryKey(kNs, "local");
  const std::string repo = inventoryKey(kNs, "https://ci:xxxxx@git.example.com/r.git");
  ASSERT_TRUE(store->write(repo, "b"));
  ASSERT_TRUE(store->write(local, "a\tvalue\n"));
  ASSERT_TRUE(store->write(inventoryKey("shop2", "local"), "other namespace"));
  ASSERT_TRUE(store->write("quorvane/shop/" + kRepo, "a state key"));
  EXPECT_EQ(store->read(local).value(), "a\tvalue\n");
  EXPECT_EQ(store->read(inventoryKey(kNs, "missing")).value(), std::nullopt);
  EXPECT_THAT(store->keys(kNs).value(), ElementsAre(repo, local));

  command({"hset", inventoryKey(kNs, "hash"), "field", "x"});
  auto unreadable = store->read(inventoryKey(kNs, "hash"));
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message, ::testing::HasSubstr("WRONGTYPE"));
  ASSERT_TRUE(store->remove(inventoryKey(kNs, "hash")));

  // The dry-run view changes nothing on the server and lists what it would.
  auto view = NewDryRunInventoryStore(openStore());
  ASSERT_TRUE(view->write(inventoryKey(kNs, "https://new.example.com/n.git"), "n"));
  ASSERT_TRUE(view->remove(local));
  EXPECT_EQ(view->read(local).value(), std::nullopt);
  EXPECT_EQ(view->read(repo).value(), "b");
  auto wouldRemove = logLinesOf([&] { ASSERT_TRUE(view->clear(kNs)); });
  EXPECT_THAT(wouldRemove,
              ElementsAre("Would remove: " + repo,
                          "Would remove: " + inventoryKey(kNs, "https://new.example.com/n.git")));
  EXPECT_THAT(store->keys(kNs).value(), ElementsAre(repo, local));
  EXPECT_EQ(store->read(local).value(), "a\tvalue\n");

  auto removing = logLinesOf([&] { ASSERT_TRUE(store->clear(kNs)); });
  EXPECT_THAT(removing, ElementsAre("Removing: " + repo, "Removing: " + local));
  EXPECT_THAT(store->keys(kNs).value(), IsEmpty());
  EXPECT_EQ(store->read(inventoryKey("shop2", "local")).value(), "other namespace");
  EXPECT_EQ(command({"get", "quorvane/shop/" + kRepo}).text, "a state key");
}

TEST_F(RedisInventoryStoreTest, AnInventoryRoundTripsThroughTheServer) {
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  {
    auto first = Inventory::load(*store, kNs);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->recordSource("local", {configMap("settings"), deployment("web")}));
  }
  auto second = Inventory::load(*store, kNs);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->objectsBeforeRun(), 2u);
  ASSERT_TRUE(second->recordSource("local", {configMap("settings")}));
  EXPECT_THAT(candidateLines(*second), ElementsAre("Deployment.v1.apps/web local 2"));
  ASSERT_TRUE(second->forget({deployment("web")}));
  EXPECT_EQ(store->read(inventoryKey(kNs, "local")).value(),
            "quorvane-objects v1\ncurrent\t3\tv1\tConfigMap\t\tsettings\n");
}

}  // namespace
}  // namespace quorvane
