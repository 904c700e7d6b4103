// Small text and URL helpers shared by the asset service and the command bridge.
#pragma once

#include <string>
#include <string_view>

namespace ardil {

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// The bytes as UTF-8, each ill-formed sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The path of a URI (or of a bare path), without query and fragment: "ardil://localhost/a/b?x#y" → "/a/b".
std::string_view uri_path(std::string_view uri);

// The serialised origin of an absolute URL with an authority: lower-case scheme and host, the port only
// when it is not the scheme's default. Empty when the URL has no authority.
std::string origin_of(std::string_view url);

// Glob match where "*" stands for any run of characters (including none).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace ardil
