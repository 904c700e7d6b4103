// The application origin's request service: a request path → an HTTP response from the asset table.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets.hpp"

namespace ardil {

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string_view header(std::string_view name) const;
};

// `request` is the request's URI or path (query and fragment are ignored). `allow_origin` becomes the
// Access-Control-Allow-Origin of every found asset, so the window's own page can read the files.
HttpResponse serve_request(const AssetTable& assets, std::string_view request, std::string_view allow_origin);

}  // namespace ardil
