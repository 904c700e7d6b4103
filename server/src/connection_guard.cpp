// Connection deadlines and per-address caps, found through the process's own socket table (Linux /proc).
#include "connection_guard.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace ardil {

namespace {
std::string key_of(const std::string &addr, int port) { return addr + "|" + std::to_string(port); }

// The numeric address and port of a socket's local or remote end, as httplib names a client.
bool endpoint(int fd, bool peer, std::string &addr, int &port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  if (rc != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  addr = text;
  return true;
}
// Whether a whole request head waits unread on the socket: a connection queued for a free worker, not a
// slow one. A worker reading a head consumes it as it arrives, so a dripping head never shows whole here.
bool head_waiting(int fd) {
  char buf[16 * 1024];
  ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::string_view(buf, std::size_t(n)).find("\r\n\r\n") != std::string_view::npos;
}
}  // namespace

ConnectionGuard::ConnectionGuard(int port, std::chrono::seconds head_deadline, int max_per_client)
    : port_(port), deadline_(head_deadline), max_per_client_(max_per_client) {}

ConnectionGuard::~ConnectionGuard() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConnectionGuard::start() {
  thread_ = std::thread([this] {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      lk.unlock();
      sweep(Clock::now());
      lk.lock();
      stop_cv_.wait_for(lk, std::chrono::seconds(1), [this] { return stopping_; });
    }
  });
}

void ConnectionGuard::request_started(const std::string &addr, int port) {
  std::lock_guard g(mu_);
  auto &t = conns_[key_of(addr, port)];
  t.addr = addr;
  t.busy = true;
}

void ConnectionGuard::request_finished(const std::string &addr, int port) {
  std::lock_guard g(mu_);
  auto it = conns_.find(key_of(addr, port));
  if (it == conns_.end()) return;
  it->second.busy = false;
  it->second.waiting_since = Clock::now();
}

std::vector<ConnectionGuard::Open> ConnectionGuard::open_connections() const {
  std::vector<Open> out;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = 0;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (...) {
      continue;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    std::string local, remote;
    int local_port = 0, remote_port = 0;
    if (!endpoint(fd, false, local, local_port) || local_port != port_) continue;
    if (!endpoint(fd, true, remote, remote_port)) continue;  // the listening socket has no peer
    out.push_back({fd, remote, remote_port});
  }
  return out;
}

int ConnectionGuard::sweep(Clock::time_point now) {
  auto open = open_connections();
  std::vector<Open> to_end;
  {
    std::lock_guard g(mu_);
    for (auto &[k, t] : conns_) t.seen = false;
    for (const auto &o : open) {
      auto [it, fresh] = conns_.try_emplace(key_of(o.addr, o.port));
      Tracked &t = it->second;
      if (fresh) t.waiting_since = now;
      t.fd = o.fd;
      t.addr = o.addr;
      t.port = o.port;
      t.seen = true;
    }
    std::erase_if(conns_, [](const auto &kv) { return !kv.second.seen; });

    std::map<std::string, std::vector<Tracked *>> waiting_by_addr;
    std::map<std::string, int> open_by_addr;
    for (auto &[k, t] : conns_) {
      ++open_by_addr[t.addr];
      if (t.busy) continue;
      if (now - t.waiting_since > deadline_ && !head_waiting(t.fd)) to_end.push_back({t.fd, t.addr, t.port});
      else waiting_by_addr[t.addr].push_back(&t);
    }
    // Over the cap: the newest waiting connections of that address go first; answers in progress stay.
    for (auto &[addr, list] : waiting_by_addr) {
      int over = open_by_addr[addr] - max_per_client_;
      if (max_per_client_ <= 0 || over <= 0) continue;
      std::sort(list.begin(), list.end(), [](auto *a, auto *b) { return a->waiting_since > b->waiting_since; });
      for (auto *t : list) {
        if (over <= 0) break;
        if (head_waiting(t->fd)) continue;
        to_end.push_back({t->fd, addr, t->port});
        --over;
      }
    }
  }
  // shutdown, never close: the worker thread that owns the socket sees its end and closes it itself. The
  // descriptor is checked again first, in case its connection ended and the number was given to another.
  for (const auto &o : to_end) {
    std::string local, remote;
    int local_port = 0, remote_port = 0;
    if (endpoint(o.fd, false, local, local_port) && local_port == port_ && endpoint(o.fd, true, remote, remote_port) &&
        remote == o.addr && remote_port == o.port)
      ::shutdown(o.fd, SHUT_RDWR);
  }
  return int(to_end.size());
}

}  // namespace ardil
