// The guard against clients that hold worker threads without asking anything: a deadline for each request
// head (from the connection's start, or from the end of its previous answer, until the head is whole) and
// a cap on the connections one client address keeps open. httplib reads every head on a worker thread
// with only a per-read timeout, so a head sent one byte at a time would hold that worker for ever.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ardil {

class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches the connections accepted on `port` of this process.
  ConnectionGuard(int port, std::chrono::seconds head_deadline, int max_per_client);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard &) = delete;
  ConnectionGuard &operator=(const ConnectionGuard &) = delete;

  // Checks the connections once a second on a thread of its own, until destroyed.
  void start();

  // A request head arrived whole on the connection from addr:port; its answer is being made.
  void request_started(const std::string &addr, int port);
  // The answer was written: the connection waits for its next head from now.
  void request_finished(const std::string &addr, int port);

  // One pass: finds the open connections and ends those past their deadline or over their address's cap.
  // Answers how many it ended.
  int sweep(Clock::time_point now);

 private:
  struct Tracked {
    int fd = -1;
    std::string addr;
    int port = 0;
    Clock::time_point waiting_since;
    bool busy = false;
    bool seen = false;
  };
  struct Open {
    int fd;
    std::string addr;
    int port;
  };
  std::vector<Open> open_connections() const;

  int port_;
  std::chrono::seconds deadline_;
  int max_per_client_;
  std::mutex mu_;
  std::map<std::string, Tracked> conns_;  // by "addr|port"
  std::thread thread_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace ardil
