// Binding the listening socket without SO_REUSEPORT and with a queue for bursts of new connections, and
// naming the address when it is taken.
#include "listener.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include "limits.hpp"

namespace ardil {

void exclusive_socket_options(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void *>(&yes), sizeof(yes));
}

BindResult bind_exclusive(httplib::Server &svr, const std::string &host, int port) {
  // httplib tries each address of the host with a new socket and keeps the first that binds: the last one
  // given options is the listening one.
  auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  svr.set_socket_options([listening](socket_t sock) {
    exclusive_socket_options(sock);
    *listening = sock;
  });
  std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (port != 0) shown += ":" + std::to_string(port);
  errno = 0;
  int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (bound > 0) {
    // httplib listens with room for 5 connections not yet accepted. A client that opens more at once (a
    // pool of 32) overflows it, and the kernel drops the rest: their first request waits out TCP's
    // retransmission timers (0.2 to 1 s and more). Listening again only enlarges the queue.
    ::listen(*listening, limits::kListenBacklog);
    return {bound, {}};
  }
  // httplib only closes the failed socket after bind(), which leaves errno as bind() set it.
  int err = errno;
  if (err == EADDRINUSE)
    return {0, "cannot listen on " + shown + ": the address is already in use (is another ardil-server running on it?)"};
  return {0, "cannot listen on " + shown + (err ? std::string(": ") + std::strerror(err) : std::string())};
}

}  // namespace ardil
