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

#include "db.hpp"
#include "settings.hpp"
#include "util.hpp"

namespace ardil {

// Token buckets per (purpose, client address): `per_window` requests per `window_seconds`, in bursts of
// at most `per_window`.
class RateLimiter {
 public:
  bool allow(const std::string &bucket, const std::string &client, int per_window, int window_seconds);

 private:
  struct State {
    double tokens;
    std::chrono::steady_clock::time_point last;
  };
  std::mutex mu_;
  std::unordered_map<std::string, State> states_;
};

struct App {
  Settings settings;
  Keys keys;
  std::unique_ptr<Database> db;
  RateLimiter limiter;
  std::mutex outbox_mu;
};

// The origin the client library used to reach us ("http://localhost:8787"), or ARDIL_SITE_URL.
std::string site_origin(const App &app, const httplib::Request &req);
// The redirect target if the auth service's rules allow it, else the site's own address.
std::string allowed_redirect(const App &app, const httplib::Request &req, const std::string &requested);

// Whether the Host header names this machine, the configured site or an allowed origin (a page whose name
// was rebound to this machine's address names its own host instead).
bool own_host(const App &app, const httplib::Request &req);
// Whether a web page's Origin may drive /chat: this site itself, the desktop application, or an origin
// in ARDIL_ALLOWED_ORIGINS. Requests without an Origin are not made by a page.
bool origin_allowed(const App &app, const httplib::Request &req);
// The application origin of the desktop shell.
inline constexpr const char *kAppOrigin = "ardil://localhost";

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

// Builds the whole server; `on_ready` receives the bound port.
int run_server(App &app, httplib::Server &svr);

}  // namespace ardil
