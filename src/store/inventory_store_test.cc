#include "store/inventory_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kube/inventory.h"
#include "kube/inventory_test_support.h"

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
    char pattern[] = "/tmp/quorvane-inventory-redis-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // A port another test or service may hold: a server that cannot bind
    // exits, and the next port is tried.
    for (int attempt = 0; attempt < 20 && pid_ == 0; ++attempt) {
      int port = 20000 + static_cast<int>((::getpid() * 7919 + attempt * 104729) % 30000);
      if (startServer(port))
        address_ = RedisAddress{"127.0.0.1", port, "", std::nullopt, 0, "127.0.0.1:" + std::to_string(port), {}, {}};
    }
    ASSERT_NE(pid_, 0) << "redis-server could not be started";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(directory_);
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
  bool startServer(int port) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      std::string portText = std::to_string(port);
      ::execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", portText.c_str(), "--save",
               "", "--appendonly", "no", "--dir", directory_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    RedisAddress address{"127.0.0.1", port, "", std::nullopt, 0, "127.0.0.1", {}, {}};
    for (int wait = 0; wait < 250; ++wait) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
      // The server answering must be this child, not another test's on the
      // same port.
      auto connection = RedisConnection::open(
          address, RedisTimeouts{std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
      auto info = connection ? (*connection)->command({"info", "server"}) : Result<RedisReply>();
      if (connection && info &&
          info->text.find("process_id:" + std::to_string(pid) + "\r\n") != std::string::npos) {
        pid_ = pid;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }

  std::string directory_;
  pid_t pid_ = 0;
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
