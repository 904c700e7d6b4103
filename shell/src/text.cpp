// Text and URL helpers.
#include "text.hpp"

#include <algorithm>
#include <cctype>

namespace ardil {
namespace {

// Pure functions over bytes that take URLs apart and compare them, holding no state between calls.
// serve_request chains three of them in a fixed order: uri_path cuts the path out, percent_decode
// turns its escapes into bytes, and utf8_lossy comes last because decoding can yield bytes that
// are not UTF-8. uri_path returns a view into its argument, so that text must outlive the result,
// while the other string results are copies.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the input: "%41" becomes "A" (4 * 16 + 1 = 65), while "%4" and
    // "%zz" are copied as they stand.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int need = 0;
    // Narrowed below for four lead bytes: E0 and F0 would otherwise admit overlong forms, ED
    // surrogates, and F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      const unsigned char b = p[j];
      const bool fits = got == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;  // one replacement for the whole maximal subpart
    }
    // j is at least i + 1, so the loop advances; a byte that did not fit is read again as a
    // possible lead, so E2 82 41 gives one replacement and then "A".
    i = j;
  }
  return out;
}

std::string_view uri_path(std::string_view uri) {
  std::string_view rest = uri;
  // Cut first, so that a "://" inside a query is not taken for a scheme.
  const auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  const auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos && rest.find('/') > scheme_end) {
    rest = rest.substr(scheme_end + 3);
    const auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return rest;
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const std::string scheme = lower(url.substr(0, scheme_end));
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info goes before the port search, as "user:pw@host" has a colon of its own.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return {};
  std::string_view host = authority, port;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // A colon before "]" belongs to an IPv6 literal: "[::1]" has no port, "[::1]:8080" has 8080.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  const bool default_port = port.empty() || (scheme == "http" && port == "80") ||
                            (scheme == "https" && port == "443");
  std::string origin = scheme + "://" + lower(host);
  if (!default_port) origin += ":" + std::string(port);
  return origin;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear in practice for the few patterns used here.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes just after it.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace ardil
