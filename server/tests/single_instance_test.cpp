// One server per address and per data folder: a second bind or lock is refused with a sentence that says
// which address or folder, and a released lock can be taken again. A burst of new connections waits in
// the kernel's queue instead of being dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "data_lock.hpp"
#include "listener.hpp"

using namespace ardil;

TEST(Listener, SecondBindOnATakenPortIsRefusedAndNamesTheAddress) {
  httplib::Server first, second;
  auto a = bind_exclusive(first, "127.0.0.1", 0);
  ASSERT_EQ(a.error, "");
  ASSERT_GT(a.port, 0);
  auto b = bind_exclusive(second, "127.0.0.1", a.port);
  EXPECT_EQ(b.port, 0);
  EXPECT_NE(b.error.find("127.0.0.1:" + std::to_string(a.port)), std::string::npos) << b.error;
  EXPECT_NE(b.error.find("already in use"), std::string::npos) << b.error;
}

TEST(Listener, ConnectionsOpenedAtOnceAreQueuedUntilAccepted) {
  httplib::Server svr;
  auto a = bind_exclusive(svr, "127.0.0.1", 0);
  ASSERT_EQ(a.error, "");
  // Nobody accepts yet, as when every worker is busy: each handshake still completes in the kernel's
  // queue. With a short queue the rest are dropped and their clients wait out retransmissions.
  constexpr int kAtOnce = 64;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(a.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> pending;
  for (int i = 0; i < kAtOnce; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    pending.push_back({fd, POLLOUT, 0});
  }
  std::vector<int> all;
  for (auto &p : pending) all.push_back(p.fd);
  int connected = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!pending.empty() && std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (::poll(pending.data(), pending.size(), int(left.count()) + 1) <= 0) break;
    std::erase_if(pending, [&](const pollfd &p) {
      if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) return false;
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) ++connected;
      return true;
    });
  }
  for (int fd : all) ::close(fd);
  EXPECT_EQ(connected, kAtOnce);
}

TEST(DataLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  auto dir = std::filesystem::temp_directory_path() / ("ardil-lock-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    auto first = std::make_unique<DataLock>(dir.string());
    ASSERT_TRUE(first->ok()) << first->error();
    DataLock second(dir.string());
    EXPECT_FALSE(second.ok());
    EXPECT_NE(second.error().find(dir.string()), std::string::npos) << second.error();
    EXPECT_NE(second.error().find("process " + std::to_string(getpid())), std::string::npos) << second.error();
    first.reset();
    DataLock third(dir.string());
    EXPECT_TRUE(third.ok()) << third.error();
  }
  std::filesystem::remove_all(dir);
}
