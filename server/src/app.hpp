// What every room of the server shares while it runs: settings, keys, the database, the rate limiter,
// and the helpers that write answers in each protocol's own shape.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <httplib.h>

#include "auth_policy.hpp"
#include "db.hpp"
#include "settings.hpp"
#include "util.hpp"

namespace ardil {

struct App {
  Settings settings;
  Keys keys;
  std::unique_ptr<Database> db;
  RateLimiter limiter;
  std::mutex outbox_mu;
};

// A route's handler that first reads the request body, refusing it with 413 once it passes `limit`
// bytes, whether its length was announced or it arrives in chunks; `h` then sees the whole body.
httplib::Server::HandlerWithContentReader with_body(std::size_t limit, httplib::Server::Handler h);

void send_json(httplib::Response &res, int status, const std::string &body,
               const char *type = "application/json");
std::string client_address(const httplib::Request &req);
std::string query_param(const httplib::Request &req, const std::string &name);

// The public (anon) key check of the hosted gateway; false after answering 401.
bool check_api_key(const App &app, const httplib::Request &req, httplib::Response &res);

void install_auth(httplib::Server &svr, App &app);
void install_rest(httplib::Server &svr, App &app);
void install_chat(httplib::Server &svr, App &app);
void install_image(httplib::Server &svr, App &app);

// Builds the whole server, binds it, prints the ready line with the bound port and serves until stopped.
int run_server(App &app, httplib::Server &svr);

}  // namespace ardil
