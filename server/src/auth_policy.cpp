// Who may do what, decided in one place: request budgets per client (token buckets), the origin this
// site answers as, which redirect targets a link may carry, which Host names are really ours, and which
// web origins may drive /chat.
#include "auth_policy.hpp"

#include "app.hpp"

namespace ardil {

bool RateLimiter::allow(const std::string &bucket, const std::string &client, int per_window, int window_seconds) {
  if (per_window <= 0) return true;
  auto now = std::chrono::steady_clock::now();
  std::string key = bucket + '\n' + client;
  std::lock_guard g(mu_);
  if (states_.size() > std::size_t(limits::kRateLimiterMaxKeys)) states_.clear();
  auto [it, fresh] = states_.try_emplace(key, State{double(per_window), now});
  State &s = it->second;
  if (!fresh) {
    double rate = double(per_window) / window_seconds;
    s.tokens = std::min(double(per_window),
                        s.tokens + rate * std::chrono::duration<double>(now - s.last).count());
    s.last = now;
  }
  if (s.tokens < 1.0) return false;
  s.tokens -= 1.0;
  return true;
}

namespace {
bool loopback_name(const std::string &host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// An address written as numbers: no DNS answer stands behind it, so it cannot be rebound.
bool ip_literal(const std::string &host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

bool same_origin(const UrlParts &a, const UrlParts &b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Whether `path` lies at or under `prefix`, segment by segment ("/app" covers "/app/x", not "/apple").
bool path_within(const std::string &path, const std::string &prefix) {
  if (prefix.empty() || prefix == "/") return true;
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  if (path.size() == prefix.size() || prefix.back() == '/') return true;
  char next = path[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

// The Host header taken apart as "http://<Host>" would be.
std::optional<UrlParts> host_header(const httplib::Request &req) {
  std::string host = req.get_header_value("Host");
  if (host.empty()) return std::nullopt;
  return split_url("http://" + host);
}

}  // namespace

std::string site_origin(const App &app, const httplib::Request &req) {
  if (!app.settings.site_url.empty()) return app.settings.site_url;
  // The Host header names the origin only when it is this machine or our own listening address: links
  // in code messages must never point wherever a request's sender chose.
  std::string port = std::to_string(app.settings.port);
  auto h = host_header(req);
  bool ours = h && (loopback_name(h->host) || h->host == to_lower(app.settings.host));
  if (ours && h->port == port) return "http://" + to_lower(req.get_header_value("Host"));
  return "http://localhost:" + port;
}

std::string allowed_redirect(const App &app, const httplib::Request &req, const std::string &requested) {
  std::string site = site_origin(app, req);
  if (requested.empty()) return site + "/";
  auto r = split_url(requested);
  if (r && (r->scheme == "http" || r->scheme == "https")) {
    auto s = split_url(site);
    if (s && same_origin(*r, *s)) return requested;
    if (loopback_name(r->host)) return requested;
    for (const auto &entry : app.settings.redirect_allow) {
      auto a = split_url(entry);
      if (a && same_origin(*r, *a) && path_within(r->path, a->path)) return requested;
    }
  }
  return site + "/";
}

bool own_host(const App &app, const httplib::Request &req) {
  if (!req.has_header("Host")) return true;
  auto h = host_header(req);
  if (!h) return false;
  if (loopback_name(h->host) || ip_literal(h->host) || h->host == to_lower(app.settings.host)) return true;
  if (auto site = split_url(app.settings.site_url); site && site->host == h->host) return true;
  for (const auto &o : app.settings.allowed_origins)
    if (auto a = split_url(o); a && a->host == h->host) return true;
  return false;
}

bool origin_allowed(const App &app, const httplib::Request &req) {
  if (!req.has_header("Origin")) return true;  // not sent by a web page
  return origin_allowed(app, req, req.get_header_value("Origin"));
}

bool origin_allowed(const App &app, const httplib::Request &req, std::string_view origin_text) {
  std::string origin = to_lower(origin_text);
  if (origin == kAppOrigin) return true;
  if (origin == to_lower(site_origin(app, req))) return true;
  // A page of this machine on our own port can only have been served by this server.
  if (auto o = split_url(origin);
      o && o->scheme == "http" && loopback_name(o->host) && o->port == std::to_string(app.settings.port))
    return true;
  if (own_host(app, req) && origin == "http://" + to_lower(req.get_header_value("Host"))) return true;
  for (const auto &o : app.settings.allowed_origins)
    if (origin == to_lower(o)) return true;
  return false;
}

}  // namespace ardil
