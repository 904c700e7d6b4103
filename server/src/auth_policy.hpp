// Who may do what: the request budgets per client address, the site's own origin, the redirect allow-list,
// the Host names that are ours, and the web origins that may drive /chat (auth_policy.cpp).
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <httplib.h>

namespace ardil {

struct App;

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
// The same rule for an origin named elsewhere than the Origin header (a passkey ceremony's client data).
bool origin_allowed(const App &app, const httplib::Request &req, std::string_view origin);
// The application origin of the desktop shell.
inline constexpr const char *kAppOrigin = "ardil://localhost";

}  // namespace ardil
