// The HTTP front door: thread pool, CORS and preflight, the gateway's key check, errors without a body,
// static files (the front end and the client library's browser builds, compressed once), content coding,
// and the ready line.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app.hpp"
#include "connection_guard.hpp"
#include "listener.hpp"
#include "static_files.hpp"

namespace ardil {

namespace {
using namespace limits;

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

namespace {
bool chat_path(const std::string &path) { return path == "/chat" || path == "/image"; }
}  // namespace

httplib::Server::HandlerWithContentReader with_body(std::size_t limit, httplib::Server::Handler h) {
  return [limit, h = std::move(h)](const httplib::Request &req, httplib::Response &res,
                                   const httplib::ContentReader &reader) {
    auto too_large = [&] {
      // The rest of the body is never read: the connection cannot carry another request.
      res.status = 413;
      res.set_header("Connection", "close");
    };
    if (req.has_header("Content-Length") && req.get_header_value<uint64_t>("Content-Length") > limit) return too_large();
    // httplib hands handlers a const request, but the object is its own mutable per-request one.
    std::string &body = const_cast<httplib::Request &>(req).body;
    bool over = false;
    bool whole = reader([&](const char *data, std::size_t n) {
      if (body.size() + n > limit) {
        over = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (over) return too_large();
    if (!whole) {
      res.status = 400;
      res.set_header("Connection", "close");
      return;
    }
    h(req, res);
  };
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

  // Filled in once the port is bound; the handlers below only run after that.
  auto guard = std::make_shared<std::unique_ptr<ConnectionGuard>>();
  svr.set_logger([guard](const httplib::Request &req, const httplib::Response &) {
    if (*guard) (*guard)->request_finished(req.remote_addr, req.remote_port);
  });
  svr.set_pre_routing_handler([guard](const httplib::Request &req, httplib::Response &res) {
    if (*guard) (*guard)->request_started(req.remote_addr, req.remote_port);
    // httplib would inflate a compressed body without bound: only bodies as sent are taken.
    std::string coding = to_lower(trim_text(req.get_header_value("Content-Encoding")));
    if (!coding.empty() && coding != "identity") {
      res.set_header("Connection", "close");
      send_json(res, 415,
                req.path.rfind("/rest/", 0) == 0
                    ? R"({"code":"PGRST415","details":null,"hint":null,"message":"Content-Encoding is not supported"})"
                    : R"({"code":415,"error_code":"unsupported_media_type","msg":"Content-Encoding is not supported"})");
      return httplib::Server::HandlerResponse::Handled;
    }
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
  svr.set_post_routing_handler([&app](const httplib::Request &req, httplib::Response &res) {
    // Auth and REST stay open to every origin, as the hosted service is (their tokens travel in headers,
    // never in cookies); /chat answers only the origins that may drive it.
    std::string origin = req.get_header_value("Origin");
    if (!chat_path(req.path)) res.set_header("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    else if (!origin.empty() && origin_allowed(app, req)) res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
    // A body httplib compressed depends on Accept-Encoding too (static files say so themselves).
    if (res.has_header("Content-Encoding") && res.get_header_value("Vary") != "Accept-Encoding")
      res.set_header("Vary", "Accept-Encoding");
    res.set_header("Access-Control-Expose-Headers", kExposed);
  });
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &req, httplib::Response &res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413) {
      if (req.path.rfind("/rest/", 0) == 0) {
        send_json(res, 413, R"({"code":"PGRST413","details":null,"hint":null,"message":"Payload Too Large"})");
      } else if (chat_path(req.path)) {
        send_json(res, 413, R"({"error":"El mensaje es demasiado grande."})", "application/json; charset=utf-8");
      } else {
        res.set_header("X-Supabase-Api-Version", "2024-01-01");
        send_json(res, 413,
                  R"({"code":"request_too_large","error_code":"request_too_large","message":"Request body is too large"})");
      }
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

  svr.Options(".*", [&app](const httplib::Request &req, httplib::Response &res) {
    std::string asked = req.get_header_value("Access-Control-Request-Headers");
    if (chat_path(req.path) && !origin_allowed(app, req)) {
      res.status = 403;
      return;
    }
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", asked.empty() ? kAllowedHeaders : asked);
    res.set_header("Access-Control-Max-Age", "86400");
  });

  install_auth(svr, app);
  install_rest(svr, app);
  install_chat(svr, app);
  install_image(svr, app);
  // Every other route with a body: read nothing of it (httplib would otherwise read chunked bodies whole).
  auto no_route = [](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &) {
    not_found(res);
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) res.set_header("Connection", "close");
  };
  svr.Post(".*", no_route);
  svr.Put(".*", no_route);
  svr.Patch(".*", no_route);
  svr.Delete(".*", no_route);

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
  *guard = std::make_unique<ConnectionGuard>(port, std::chrono::seconds(app.settings.head_deadline_seconds),
                                            app.settings.max_connections_per_client);
  (*guard)->start();
  std::string shown = app.settings.host.find(':') != std::string::npos ? "[" + app.settings.host + "]" : app.settings.host;
  std::cout << "listening on http://" << shown << ":" << port << "/" << std::endl;
  return svr.listen_after_bind() ? 0 : 1;
}

}  // namespace ardil
