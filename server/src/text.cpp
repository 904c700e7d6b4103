// Text helpers: trimming, lower case, URLs taken apart, and the e-mail address pattern.
#include "util.hpp"

#include <cctype>
#include <regex>

namespace ardil {

// Stateless string helpers for cleaning and checking input. Trimming returns a view into the
// caller's buffer, which must outlive it, while lower-casing and URL splitting return copies. The
// URL splitter uses to_lower for scheme and host, and answers nullopt for what it cannot accept.
std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// intact.
std::string to_lower(std::string_view text) {
  std::string s(text);
  for (auto &c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::optional<UrlParts> split_url(std::string_view url) {
  auto se = url.find("://");
  if (se == std::string_view::npos || se == 0) return std::nullopt;
  UrlParts p;
  p.scheme = to_lower(std::string(url.substr(0, se)));
  std::string_view rest = url.substr(se + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  // A bracketed IPv6 host contains colons itself, so the port is looked for only after ']'. The
  // brackets stay in host.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = to_lower(std::string(authority.substr(0, close + 1)));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      p.port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.find(':');
    p.host = to_lower(std::string(authority.substr(0, colon)));
    if (colon != std::string_view::npos) p.port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  for (char c : p.port)
    if (c < '0' || c > '9') return std::nullopt;
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : p.scheme == "http" ? "80" : "";
  p.origin = std::string(url.substr(0, se + 3 + authority.size()));
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // A query straight after the host gets a slash: "?a=1" becomes "/?a=1".
  p.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  return p;
}

bool valid_email(std::string_view email) {
  // The auth service's own address pattern (local part, then dot-separated host labels).
  static const std::regex re(
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  // Checking the length first bounds the regex's work.
  if (email.empty() || email.size() > 255) return false;
  return std::regex_match(email.begin(), email.end(), re);
}

}  // namespace ardil
