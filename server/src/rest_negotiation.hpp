// What a REST request asks for beyond its rows: the Prefer header's preferences and the answer's media
// type chosen from Accept. Both are read before any work, so a refusal never leaves a write behind.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query.hpp"

namespace ardil {

struct Prefer {
  std::string ret;         // "representation", "minimal", "headers-only" or empty
  std::string resolution;  // "merge-duplicates", "ignore-duplicates" or empty
  std::string count;       // "exact", "planned", "estimated" or empty
  std::string handling;    // "strict", "lenient" or empty (lenient)
  std::optional<int64_t> max_affected;
  // Given but not acted on: the transaction always commits, as with PostgREST's default settings.
  std::string tx;

  bool strict() const { return handling == "strict"; }
};

// Preferences from every Prefer header ("a=1, b=2", or one per header). Unknown preferences and
// values that do not parse are ignored, as PostgREST does without handling=strict.
Prefer parse_prefer(const std::vector<std::string> &headers);

// "resolution=…, return=…, count=…, handling=…, max-affected=…": the preferences that were honoured.
std::string preference_applied(const Prefer &p);

struct Media {
  bool object = false;       // application/vnd.pgrst.object+json: exactly one row, as an object
  bool strip_nulls = false;  // ";nulls=stripped": members whose value is null are left out
};

// The first producible type of Accept in order of its q values (ties keep their order); JSON when Accept
// is absent. None producible → 406 PGRST107 naming the types asked for.
std::variant<Media, RestError> choose_media(std::string_view accept);

// The Content-Type of an answer in the chosen media.
std::string media_content_type(const Media &m);

}  // namespace ardil
