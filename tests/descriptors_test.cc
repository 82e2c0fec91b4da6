// What a child of the tool inherits: only standard input, output and error,
// never the tool's connections to Redis (which are logged in) nor any other
// descriptor the tool or a library holds. Checked against a real Redis server,
// with children started by the process runner and with the built binary's own
// kubectl calls.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "store/redis_connection.h"
#include "support/process.h"
#include "world/binary.h"
#include "world/kubectl_standin.h"
#include "world/redis_server.h"
#include "world/temp_dir.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

RedisServer* server = nullptr;

// Prints the child's open descriptors as `ls -l /proc/self/fd` does. ls's
// own descriptor on that directory is told apart by its target.
constexpr const char* kListDescriptors = "exec ls -l /proc/self/fd";

// The descriptor numbers in such a listing, without the lister's own.
std::set<int> descriptorsIn(const std::string& listing) {
  std::set<int> numbers;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    std::size_t start = line.rfind(' ', arrow - 1) + 1;
    numbers.insert(std::stoi(line.substr(start, arrow - start)));
  }
  return numbers;
}

class DescriptorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = RedisServer::start({"--requirepass", "s3cret"});
    ASSERT_TRUE(started) << started.error().message;
    server = started->release();
    server->setClientLogin("", "s3cret");
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static std::unique_ptr<RedisConnection> connect() {
    RedisAddress address;
    address.host = "127.0.0.1";
    address.port = server->port();
    address.password = "s3cret";
    address.shown = server->address();
    auto connection = RedisConnection::open(address);
    EXPECT_TRUE(connection) << connection.error().message;
    return connection ? std::move(*connection) : nullptr;
  }

  // The descriptors of this process that are sockets, by number.
  static std::set<int> sockets() {
    std::set<int> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      fs::path target = fs::read_symlink(entry.path(), error);
      if (!error && target.string().starts_with("socket:")) found.insert(std::stoi(entry.path().filename()));
    }
    return found;
  }
};

TEST_F(DescriptorsTest, TheRedisSocketIsCloseOnExec) {
  std::set<int> before = sockets();
  std::unique_ptr<RedisConnection> connection = connect();
  ASSERT_NE(connection, nullptr);
  std::set<int> opened;
  for (int fd : sockets()) {
    if (!before.contains(fd)) opened.insert(fd);
  }
  ASSERT_EQ(opened.size(), 1u);
  int flags = ::fcntl(*opened.begin(), F_GETFD);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
}

// A logged-in Redis connection and a descriptor opened without close-on-exec
// (as a library might) are both open while children start: runProcess's
// child, and a child given pipes as its standard input and output, as the
// fetch workers are, see descriptors 0, 1 and 2 only.
TEST_F(DescriptorsTest, ChildrenOfTheProcessRunnerGetOnlyTheStandardDescriptors) {
  std::unique_ptr<RedisConnection> connection = connect();
  ASSERT_NE(connection, nullptr);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose
  ASSERT_GE(leaked, 0);

  auto ran = runProcess("sh", {"-c", kListDescriptors});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->succeeded()) << ran->errors;
  EXPECT_EQ(descriptorsIn(ran->output), (std::set<int>{0, 1, 2})) << ran->output;

  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  auto started = startProcess("/bin/sh", {"sh", "-c", kListDescriptors}, ChildSetup{input[0], output[1], -1});
  ASSERT_TRUE(started) << started.error().message;
  ::close(input[0]);
  ::close(input[1]);
  ::close(output[1]);
  std::string listing;
  char buffer[4096];
  for (ssize_t count; (count = ::read(output[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, count);
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(*started, &status, 0), *started);
  EXPECT_EQ(exitStatusText(status), "");
  EXPECT_EQ(descriptorsIn(listing), (std::set<int>{0, 1, 2})) << listing;

  ::close(leaked);
  // The connection is still usable after the children came and went.
  auto pinged = connection->command({"ping"});
  ASSERT_TRUE(pinged) << pinged.error().message;
  EXPECT_EQ(pinged->text, "PONG");
}

// The built binary with -redis holds the state store's connection and the
// namespace lock's while it runs kubectl: every kubectl call (the stand-in,
// made to list the descriptors it got) sees 0, 1 and 2 only.
TEST_F(DescriptorsTest, KubectlCallsOfARunGetOnlyTheStandardDescriptors) {
  TempDir temp;
  KubectlStandIn kubectl(temp.path() / "kubectl");
  // The run script's parent is the stand-in, which opens nothing of its own.
  for (const char* kind : {"get", "create", "apply"}) {
    kubectl.script(kind, "run", "ls -l /proc/self/fd >\"$KUBECTL_STANDIN_DIR/descriptors.$PPID\"");
  }
  temp.write("wd/k8s/settings.yaml", "kind: ConfigMap\n");
  temp.write("wd/config.yaml", "namespace: dev\nbaseDir: " + (temp.path() / "base").string() + "/\n");

  Invocation invocation;
  invocation.arguments = {"-config", "config.yaml", "-redis", "redis://:s3cret@" + server->address()};
  for (const auto& [name, value] : kubectl.environment()) invocation.environment[name] = value;
  invocation.environment["SSH_AUTH_SOCK"] = (temp.path() / "no-agent").string();
  invocation.workingDirectory = temp.path() / "wd";
  Outcome outcome = runQuorvane(invocation);
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;

  auto calls = kubectl.calls();
  ASSERT_GE(calls.size(), 2u);  // the namespace probe and the apply
  for (const auto& call : calls) {
    std::string listing = readText(kubectl.directory() / ("descriptors." + std::to_string(call.pid)));
    EXPECT_EQ(descriptorsIn(listing), (std::set<int>{0, 1, 2}))
        << ::testing::PrintToString(call.arguments) << "\n" << listing;
  }
}

}  // namespace
}  // namespace quorvane::testing
