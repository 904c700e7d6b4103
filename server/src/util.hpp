// Small helpers shared by every room of ardil-server, in rooms by kind: encodings (encoding.cpp), randomness
// and ids (ids.cpp), clocks and time texts (clock.cpp), text (text.cpp); and the JSON type of every document.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "limits.hpp"

namespace ardil {

// Insertion-ordered JSON: answers keep the field order the client library's peers use.
using Json = nlohmann::ordered_json;

std::string base64_encode(std::string_view bytes, bool url_alphabet = false, bool pad = true);
std::optional<std::string> base64_decode(std::string_view text, bool url_alphabet = false);
std::string hex_encode(std::string_view bytes);

std::string random_bytes(std::size_t n);
std::string random_digits(std::size_t n);
std::string random_alnum(std::size_t n);
std::string uuid_v4();
bool is_uuid(std::string_view s);
std::string to_lower(std::string_view s);
// Without the ASCII white space (spaces, tabs, line ends) at either end: a view of `s`, or a copy.
std::string_view trimmed(std::string_view s);
inline std::string trim_text(std::string_view s) { return std::string(trimmed(s)); }

// Microseconds since the Unix epoch, strictly increasing within this process, so that rows written one
// after another never share a time and sort in the order they were written.
int64_t now_micros_unique();
int64_t now_micros();
int64_t now_seconds();

// "2026-03-14T09:26:53.589793Z" (auth answers) and "2026-03-14T09:26:53.589793+00:00" (table rows).
std::string format_time_z(int64_t micros);
std::string format_time_pg(int64_t micros);
// Reads an ISO 8601 / RFC 3339 time with optional fraction and zone; answers microseconds (UTC).
std::optional<int64_t> parse_time(std::string_view text);

// Form decoding as the browser's URLSearchParams writes it: '+' is a space.
std::string form_decode(std::string_view s);
std::string form_encode(std::string_view s);
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// An absolute URL taken apart: scheme and host lower-cased, the port filled in from the scheme when it is
// not written, `origin` as written ("https://host:port") and `path` with its query ("/" when empty).
// nullopt without "scheme://", without a host, or with user information ("user@host").
struct UrlParts {
  std::string scheme, host, port, origin, path;
};
std::optional<UrlParts> split_url(std::string_view url);

void json_escape_into(std::string &out, std::string_view s);

// Compact JSON text; bytes that are not UTF-8 (they can arrive in a query string) become U+FFFD instead
// of failing the answer.
inline std::string json_text(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Whether JSON text nests arrays/objects at most `max_depth` deep (checked before parsing, because
// writing a document out again recurses once per level).
bool json_depth_within(std::string_view text, int max_depth);
constexpr int kMaxJsonDepth = limits::kMaxJsonDepth;

bool valid_email(std::string_view email);

}  // namespace ardil
