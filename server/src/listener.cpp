// Binding the listening socket without SO_REUSEPORT, and naming the address when it is taken.
#include "listener.hpp"

#include <cerrno>
#include <cstring>

namespace ardil {

void exclusive_socket_options(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void *>(&yes), sizeof(yes));
}

BindResult bind_exclusive(httplib::Server &svr, const std::string &host, int port) {
  svr.set_socket_options(exclusive_socket_options);
  std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (port != 0) shown += ":" + std::to_string(port);
  errno = 0;
  int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (bound > 0) return {bound, {}};
  // httplib only closes the failed socket after bind(), which leaves errno as bind() set it.
  int err = errno;
  if (err == EADDRINUSE)
    return {0, "cannot listen on " + shown + ": the address is already in use (is another ardil-server running on it?)"};
  return {0, "cannot listen on " + shown + (err ? std::string(": ") + std::strerror(err) : std::string())};
}

}  // namespace ardil
