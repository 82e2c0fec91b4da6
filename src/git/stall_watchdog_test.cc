/*
 * Drives StallWatchdog against real time, the process's signal table and loopback TCP sockets.
 * Each test starts a watch with a timeout and a port, then checks stalled() after touches, after
 * silence or while a read blocks. The signal action belongs to the whole process, so the test that
 * replaces it also puts the earlier one back. LocalServer supplies both ends of real connections,
 * so that one thread can block on a client while the server end stays silent.
 */
#include "git/stall_watchdog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "world/poll.h"

namespace quorvane {
namespace {

using std::chrono::milliseconds;

using testing::eventually;

// Signs of life every 10 ms for longer than the timeout; a busy machine may
// hold this thread back for a while, but not for two seconds.
TEST(StallWatchdog, SilenceGivesUpWhileSignsOfLifeKeepItGoing) {
  // The second argument is the port to watch; no connection is opened here, so only the timing
  // counts.
  auto watchdog = StallWatchdog::start(milliseconds(2000), 1);
  ASSERT_TRUE(watchdog.has_value()) << watchdog.error().message;
  auto until = std::chrono::steady_clock::now() + milliseconds(3000);
  while (std::chrono::steady_clock::now() < until) {
    (*watchdog)->touch();
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE((*watchdog)->stalled());
  // No touch() follows the loop, so the stall is due about two seconds after the last one, and the
  // condition has to be polled until then.
  EXPECT_TRUE(eventually([&] { return (*watchdog)->stalled(); }));
  (*watchdog)->stop();
  EXPECT_TRUE((*watchdog)->stalled());  // stays given up
}

TEST(StallWatchdog, NoTimeoutWatchesNothing) {
  for (milliseconds timeout : {milliseconds(0), milliseconds(-5)}) {
    auto watchdog = StallWatchdog::start(timeout, 1);
    ASSERT_TRUE(watchdog.has_value());
    // Had zero or a negative value been taken as a real timeout, it would have run out long before
    // these 300 ms end.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE((*watchdog)->stalled());
  }
}

// Does nothing on purpose: its address serves as a recognisable mark in the signal's action.
void recordSignal(int) {}

TEST(StallWatchdog, PutsBackTheSignalsActionAfterTheLastWatch) {
  struct sigaction own{};
  own.sa_handler = recordSignal;
  sigemptyset(&own.sa_mask);
  // Set here so that its absence during the watch shows that the flags were replaced along with
  // the handler.
  own.sa_flags = SA_RESTART;
  struct sigaction saved{};
  ASSERT_EQ(::sigaction(kStallSignal, &own, &saved), 0);
  {
    // A minute is far longer than the test runs, so neither watch stalls and the action changes
    // only through start, stop and destruction.
    auto first = StallWatchdog::start(milliseconds(60000), 1);
    auto second = StallWatchdog::start(milliseconds(60000), 1);
    ASSERT_TRUE(first.has_value() && second.has_value());
    struct sigaction during{};
    ::sigaction(kStallSignal, nullptr, &during);
    EXPECT_NE(during.sa_handler, recordSignal);
    EXPECT_EQ(during.sa_flags & SA_RESTART, 0);  // blocking calls must fail, not resume
    (*first)->stop();
    ::sigaction(kStallSignal, nullptr, &during);
    EXPECT_NE(during.sa_handler, recordSignal) << "the second watch still needs it";
  }
  // The second watch was never stopped by hand; leaving the block destroys it, and that has to
  // bring the action back.
  struct sigaction after{};
  ::sigaction(kStallSignal, nullptr, &after);
  EXPECT_EQ(after.sa_handler, recordSignal);
  ::sigaction(kStallSignal, &saved, nullptr);
}

// A TCP server on 127.0.0.1 and connections to it.
class LocalServer {
 public:
  // The port is left at zero in bind(), so the kernel picks a free one and getsockname() reads it
  // back. Two servers therefore get different ports.
  LocalServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Owns both ends of each connection handed out by connect(), so tests must not close them.
  ~LocalServer() {
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }
  // A connected client socket (that gives up a read after ten seconds) and
  // the server's end of it.
  std::pair<int, int> connect() {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Accepting after connecting works in a single thread because the kernel completes the
    // handshake for a listening socket's queue.
    int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    open_.push_back(client);
    open_.push_back(server);
    return {client, server};
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> open_;
};

TEST(StallWatchdog, BreaksABlockedReadOnlyOnConnectionsItWatches) {
  LocalServer server;
  LocalServer otherServer;
  // The order matters: this connection exists before the watch starts, while the two below are
  // opened during it.
  auto [older, olderServerEnd] = server.connect();
  auto watchdog = StallWatchdog::start(milliseconds(300), server.port());
  ASSERT_TRUE(watchdog.has_value());
  auto [other, otherServerEnd] = otherServer.connect();
  auto [watched, watchedServerEnd] = server.connect();

  char byte = 0;
  auto started = std::chrono::steady_clock::now();
  // The server end sends nothing and nobody calls touch(), so this read blocks until the watchdog
  // steps in after about 300 ms.
  ssize_t got = ::recv(watched, &byte, 1, 0);
  // Saved at once, since later calls may overwrite errno.
  int code = errno;
  // Interrupted (EINTR) or ended by the shutdown (0); never the socket's own
  // ten-second limit.
  EXPECT_TRUE(got == 0 || (got < 0 && code == EINTR)) << got << " " << code;
  // Below the socket's ten-second limit, so a read that merely timed out fails here too.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  EXPECT_TRUE((*watchdog)->stalled());
  // An interrupted read alone does not prove the connection was ended, so this waits for end of
  // stream: readable, yet recv() returns 0.
  EXPECT_TRUE(eventually([&, watched = watched] {
    pollfd ended{watched, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 1 && ::recv(watched, &byte, 1, MSG_DONTWAIT) == 0;
  }));
  (*watchdog)->stop();

  // A connection open before the watch, and one to another port, still work.
  for (auto [client, serverEnd] :
       {std::pair{older, olderServerEnd}, std::pair{other, otherServerEnd}}) {
    // MSG_NOSIGNAL turns a connection shut down by mistake into a failed assertion instead of a
    // SIGPIPE that kills the test program.
    ASSERT_EQ(::send(serverEnd, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(::recv(client, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
  }
}

}  // namespace
}  // namespace quorvane
