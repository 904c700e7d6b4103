// Serving a request of the application origin: trailing slash, percent-decoding, the four look-ups,
// expansion and the media type. No content-security policy is added and the HTML is served unchanged.
#include "serve.hpp"

#include <array>

#include "media_type.hpp"
#include "text.hpp"

namespace ardil {

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

HttpResponse serve_request(const AssetTable& assets, std::string_view request, std::string_view allow_origin) {
  std::string_view raw = uri_path(request);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(raw));
  path = path.empty() ? std::string("index.html") : path.substr(1);

  const std::array<std::string, 4> keys = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                           std::string("/index.html")};
  const Asset* found = nullptr;
  for (const std::string& key : keys) {
    if ((found = assets.find(key))) break;
  }

  std::optional<std::string> bytes;
  if (found) bytes = brotli_expand(found->data, found->size, found->expanded_size);
  if (!bytes) {
    HttpResponse r;
    r.status = 500;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = "asset not found: " + path;
    return r;
  }

  HttpResponse r;
  r.headers = {{"Content-Type", std::string(media_type(*bytes, path))},
               {"Access-Control-Allow-Origin", std::string(allow_origin)}};
  r.body = std::move(*bytes);
  return r;
}

}  // namespace ardil
