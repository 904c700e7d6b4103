// Binding the listening socket: one process per address. cpp-httplib's default socket options add
// SO_REUSEPORT, which lets a second server bind the same port and silently take half the connections.
#pragma once
#include <string>

#include <httplib.h>

namespace ardil {

struct BindResult {
  int port = 0;       // the bound port (the chosen one when 0 was asked for)
  std::string error;  // empty on success; otherwise the sentence for the operator
};

// SO_REUSEADDR (a restart need not wait out TIME_WAIT) and nothing else.
void exclusive_socket_options(socket_t sock);

// Binds `svr` on host:port (0 picks a free port) with exclusive_socket_options.
BindResult bind_exclusive(httplib::Server &svr, const std::string &host, int port);

}  // namespace ardil
