// The HTTP front door: thread pool, CORS and preflight, the gateway's key check, errors without a body,
// static files (the front end and the client library's browser builds, compressed once), content coding,
// and the ready line.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app.hpp"
#include "listener.hpp"
#include "static_files.hpp"

namespace ardil {

namespace {
constexpr std::size_t kMaxRequestBody = 32 * 1024 * 1024;  // the largest room's limit; each room checks its own
constexpr int kKeepAliveSeconds = 5;
constexpr std::size_t kKeepAliveRequests = 10000;
constexpr int kReadTimeoutSeconds = 30;
constexpr int kWriteTimeoutSeconds = 120;

// The client's own Accept-Encoding, kept for the static-file handlers (see the pre-routing handler).
const char *kOfferedCodings = "X-Ardil-Accept-Encoding";

// httplib compresses every compressible body it is given as content, choosing brotli whenever the
// client names it, at brotli's default quality 11: some hundreds of milliseconds for each request of a
// few hundred KB. Dynamic answers therefore never get brotli from it: the request's Accept-Encoding loses
// its br entries so httplib falls back to gzip (cheap at its level) or none. Static files carry their
// stored brotli form themselves.
std::string without_brotli(std::string_view accept_encoding) {
  std::string out;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding.remove_prefix(comma == std::string_view::npos ? accept_encoding.size() : comma + 1);
    if (to_lower(std::string(item)).find("br") != std::string::npos) continue;  // httplib matches "br" anywhere
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

const char *kExposed =
    "X-Supabase-Api-Version, Content-Range, Content-Location, Content-Type, Location, Preference-Applied, Range-Unit";
const char *kAllowedHeaders =
    "apikey, authorization, content-type, x-client-info, x-supabase-api-version, accept, accept-profile, "
    "content-profile, prefer, range, range-unit, x-retry-count";

std::string media_type(const std::string &path) {
  auto ext = to_lower(std::filesystem::path(path).extension().string());
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".webmanifest") return "application/manifest+json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".map") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool read_whole(const std::string &path, std::string &out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool safe_name(const std::string &name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

void not_found(httplib::Response &res) {
  res.status = 404;
  res.set_content("Not Found", "text/plain; charset=utf-8");
}

// The package folders served under /npm/<package>@<version>/, keyed by "<package>@<version>".
std::map<std::string, std::string> npm_packages(const std::string &npm_dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(npm_dir, ec)) return out;
  std::vector<std::filesystem::path> candidates = {npm_dir + "/@supabase/supabase-js"};
  for (const auto &e : std::filesystem::directory_iterator(npm_dir, ec))
    if (e.is_directory() && e.path().filename().string().rfind("supabase-js-", 0) == 0) candidates.push_back(e.path());
  for (const auto &dir : candidates) {
    std::string text;
    if (!read_whole((dir / "package.json").string(), text)) continue;
    Json pkg = Json::parse(text, nullptr, false);
    if (!pkg.is_object() || !pkg.contains("name") || !pkg.contains("version")) continue;
    out[pkg["name"].get<std::string>() + "@" + pkg["version"].get<std::string>()] = dir.string();
  }
  return out;
}
}  // namespace

bool RateLimiter::allow(const std::string &bucket, const std::string &client, int per_window, int window_seconds) {
  if (per_window <= 0) return true;
  auto now = std::chrono::steady_clock::now();
  std::string key = bucket + '\n' + client;
  std::lock_guard g(mu_);
  if (states_.size() > 100000) states_.clear();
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

std::string site_origin(const App &app, const httplib::Request &req) {
  if (!app.settings.site_url.empty()) return app.settings.site_url;
  // The Host header names the origin only when it is this machine or our own listening address: links
  // in code messages must never point wherever a request's sender chose.
  std::string port = std::to_string(app.settings.port);
  std::string host = to_lower(req.get_header_value("Host"));
  std::string name = host.substr(0, host.rfind(':') == std::string::npos || host.back() == ']' ? host.size()
                                                                                               : host.rfind(':'));
  std::string host_port = name.size() < host.size() ? host.substr(name.size() + 1) : "";
  bool ours = name == "localhost" || name == "127.0.0.1" || name == "[::1]" || name == to_lower(app.settings.host);
  if (ours && host_port == port) return "http://" + host;
  return "http://localhost:" + port;
}

namespace {
struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> url_parts(const std::string &url) {
  auto se = url.find("://");
  if (se == std::string::npos) return std::nullopt;
  UrlParts p;
  p.scheme = to_lower(url.substr(0, se));
  auto rest = url.substr(se + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') p.port = authority.substr(close + 2);
  } else {
    auto colon = authority.find(':');
    p.host = to_lower(authority.substr(0, colon));
    if (colon != std::string::npos) p.port = authority.substr(colon + 1);
  }
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : "80";
  if (p.host.empty()) return std::nullopt;
  return p;
}
}  // namespace

std::string allowed_redirect(const App &app, const httplib::Request &req, const std::string &requested) {
  std::string site = site_origin(app, req);
  if (requested.empty()) return site + "/";
  auto r = url_parts(requested);
  auto s = url_parts(site);
  if (r && (r->scheme == "http" || r->scheme == "https")) {
    if (s && r->scheme == s->scheme && r->host == s->host && r->port == s->port) return requested;
    if (r->host == "localhost" || r->host == "127.0.0.1" || r->host == "[::1]") return requested;
    for (const auto &prefix : app.settings.redirect_allow)
      if (requested.rfind(prefix, 0) == 0) return requested;
  }
  return site + "/";
}

void send_json(httplib::Response &res, int status, const std::string &body, const char *type) {
  res.status = status;
  res.set_content(body, type);
}

std::string client_address(const httplib::Request &req) { return req.remote_addr; }

std::string query_param(const httplib::Request &req, const std::string &name) {
  auto q = req.target.find('?');
  if (q == std::string::npos) return "";
  for (const auto &[k, v] : parse_query(std::string_view(req.target).substr(q + 1)))
    if (k == name) return v;
  return "";
}

bool check_api_key(const App &app, const httplib::Request &req, httplib::Response &res) {
  std::string key = req.get_header_value("apikey");
  if (key.empty()) key = query_param(req, "apikey");
  if (key.empty()) {
    send_json(res, 401,
              R"({"message":"No API key found in request","hint":"No `apikey` request header or url param was found."})");
    return false;
  }
  if (key != app.keys.anon_key) {
    send_json(res, 401, R"({"message":"Invalid API key","hint":"Double check your Supabase `anon` or `service_role` API key."})");
    return false;
  }
  return true;
}

int run_server(App &app, httplib::Server &svr) {
  int threads = app.settings.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(std::size_t(threads)); };
  svr.set_payload_max_length(kMaxRequestBody);
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_timeout(kKeepAliveSeconds);
  svr.set_keep_alive_max_count(kKeepAliveRequests);
  svr.set_read_timeout(kReadTimeoutSeconds, 0);
  svr.set_write_timeout(kWriteTimeoutSeconds, 0);

  svr.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &) {
    // httplib hands handlers a const request, but the object is its own mutable per-request one; this is
    // the only place that changes it, before any handler reads it.
    auto &headers = const_cast<httplib::Request &>(req).headers;
    std::string offered = req.get_header_value("Accept-Encoding");
    headers.erase(kOfferedCodings);
    headers.emplace(kOfferedCodings, offered);
    if (req.has_header("Accept-Encoding")) {
      headers.erase("Accept-Encoding");
      headers.emplace("Accept-Encoding", without_brotli(offered));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_post_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    std::string origin = req.get_header_value("Origin");
    res.set_header("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    res.set_header("Vary", "Origin");
    // A body httplib compressed depends on Accept-Encoding too (static files say so themselves).
    if (res.has_header("Content-Encoding") && res.get_header_value("Vary") != "Accept-Encoding")
      res.set_header("Vary", "Accept-Encoding");
    res.set_header("Access-Control-Expose-Headers", kExposed);
  });
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &req, httplib::Response &res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413) {
      bool rest = req.path.rfind("/rest/", 0) == 0;
      send_json(res, 413, rest ? R"({"code":"PGRST413","details":null,"hint":null,"message":"Payload Too Large"})"
                               : R"({"code":"request_too_large","message":"Request body is too large"})");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (res.status == 404) {
      not_found(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  svr.set_exception_handler([](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception &e) {
      std::cerr << "error on " << req.method << " " << req.path << ": " << e.what() << "\n";
    } catch (...) {
      std::cerr << "error on " << req.method << " " << req.path << "\n";
    }
    send_json(res, 500, R"({"code":"unexpected_failure","message":"Unexpected failure"})");
  });

  svr.Options(".*", [](const httplib::Request &req, httplib::Response &res) {
    std::string asked = req.get_header_value("Access-Control-Request-Headers");
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", asked.empty() ? kAllowedHeaders : asked);
    res.set_header("Access-Control-Max-Age", "86400");
  });

  install_auth(svr, app);
  install_rest(svr, app);
  install_chat(svr, app);

  auto files = std::make_shared<StaticFiles>();
  auto packages = npm_packages(app.settings.npm_dir);
  svr.Get(R"(/npm/((?:@[a-z0-9-]+/)?[a-z0-9.-]+@[0-9][0-9A-Za-z.-]*)/dist/umd/([^/]+))",
          [packages, files](const httplib::Request &req, httplib::Response &res) {
            auto pkg = packages.find(req.matches[1]);
            std::string name = req.matches[2];
            if (pkg == packages.end() || !safe_name(name)) return not_found(res);
            // The public CDN makes supabase.min.js by minifying supabase.js on request; the package's
            // own file is already minified, so its bytes serve under both names.
            std::string file = name == "supabase.min.js" ? "supabase.js" : name;
            auto found = files->get(pkg->second + "/dist/umd/" + file, media_type(file));
            if (!found) return not_found(res);
            serve_static(std::move(found), req, res, req.get_header_value(kOfferedCodings),
                         "public, max-age=31536000, immutable");
          });

  std::string web = app.settings.web_dir;
  svr.Get(".*", [web, files](const httplib::Request &req, httplib::Response &res) {
    std::string path = req.path;
    if (path.empty() || path == "/") path = "/index.html";
    std::string rel;
    std::size_t p = 1;
    while (p <= path.size()) {
      auto slash = path.find('/', p);
      std::string seg = path.substr(p, slash == std::string::npos ? std::string::npos : slash - p);
      p = slash == std::string::npos ? path.size() + 1 : slash + 1;
      if (seg.empty()) continue;
      if (!safe_name(seg)) return not_found(res);
      rel += "/" + seg;
    }
    if (rel.empty()) return not_found(res);
    auto found = files->get(web + rel, media_type(rel));
    if (!found) return not_found(res);
    serve_static(std::move(found), req, res, req.get_header_value(kOfferedCodings), "no-cache");
  });

  auto bound = bind_exclusive(svr, app.settings.host, app.settings.port);
  if (!bound.error.empty()) {
    std::cerr << "ardil-server: " << bound.error << "\n";
    return 1;
  }
  int port = bound.port;
  app.settings.port = port;
  std::string shown = app.settings.host.find(':') != std::string::npos ? "[" + app.settings.host + "]" : app.settings.host;
  std::cout << "listening on http://" << shown << ":" << port << "/" << std::endl;
  return svr.listen_after_bind() ? 0 : 1;
}

}  // namespace ardil
