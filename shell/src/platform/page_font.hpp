// The page's font list resolved on this machine ahead of the engine. When the list's first family is not
// installed, the engine's font manager spends about 200 ms of the first layout proving, family by family,
// that each missing one has no font (a full match for every candidate name fontconfig substitutes). A
// fontconfig configuration that makes the first family accept the font the list falls to anyway lets the
// first lookup succeed, and the page looks exactly as it would without it.
#pragma once

#include <fontconfig/fontconfig.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../expected.hpp"

namespace ardil::platform {

// The font a family of a CSS list names on this machine, or nothing when the engine would pass over it.
using FamilyResolver = std::function<std::optional<std::string>(std::string_view family)>;

// The family the engine reads "system-ui" as: GTK's font name without its size ("Sans" when unset).
std::string system_font_family(std::string_view gtk_font_name);

// The font the text of a page with this font list shows in when the list's first family is missing: the
// first later family that resolves, "system-ui" standing for `system_family`. Nothing when the first
// family is installed (nothing to do) or when no family resolves (the engine's last resort decides).
std::optional<std::string> fallback_font(std::span<const std::string_view> families, std::string_view system_family,
                                         const FamilyResolver& resolve);

// Resolves `family` against `config` as the engine's fontconfig font manager does: fontconfig's best match,
// kept only when its family is the asked one or one that the configuration binds to it strongly (a metric
// alias such as Arial's); a font fontconfig merely falls back to does not count.
std::optional<std::string> resolve_family(FcConfig* config, std::string_view family);

// A configuration that loads `base_config` (the machine's own, with the user's) and then, given an alias,
// lets its family accept its font.
struct FontAlias {
  std::string family, font;
};
std::string font_config(std::string_view base_config, const std::optional<FontAlias>& alias);

// The configuration file the web processes load (FONTCONFIG_FILE). It must be named before GTK starts,
// but "system-ui" is only known after, so it is written twice: at once as the machine's configuration
// unchanged, then, in resolve(), with the alias the page needs.
class PageFontConfig {
 public:
  // Loads the machine's configuration into this process (do it while FONTCONFIG_FILE is unset) and writes
  // the unchanged configuration into `dir`.
  static Expected<PageFontConfig> create(const std::string& dir);
  const std::string& path() const { return path_; }
  // Rewrites the file with the alias of `families[0]` when it is missing here; unchanged otherwise.
  Expected<void> resolve(std::span<const std::string_view> families, std::string_view system_family) const;

 private:
  PageFontConfig(std::string base, std::string path) : base_(std::move(base)), path_(std::move(path)) {}
  std::string base_, path_;
};

}  // namespace ardil::platform
