// Resolving the page's font list with fontconfig, and the configuration that aliases its first family.
#include "page_font.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace ardil::platform {

namespace {

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using PatternPtr = std::unique_ptr<FcPattern, PatternFree>;

// The names the engine reads as the desktop's own font, and those it does not support at all.
bool names_system_font(std::string_view family) { return family == "system-ui" || family == "ui-sans-serif"; }
bool unsupported(std::string_view family) { return family == "-apple-system" || family == "-apple-system-font"; }

const char* chars(const FcChar8* s) { return reinterpret_cast<const char*>(s); }

std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string system_font_family(std::string_view gtk_font_name) {
  // Like the engine: everything before the last space (the size); an unset name means "Sans".
  if (gtk_font_name.empty()) return "Sans";
  const auto space = gtk_font_name.rfind(' ');
  return std::string(space == std::string_view::npos ? gtk_font_name : gtk_font_name.substr(0, space));
}

std::optional<std::string> fallback_font(std::span<const std::string_view> families, std::string_view system_family,
                                         const FamilyResolver& resolve) {
  for (std::size_t i = 0; i < families.size(); ++i) {
    const std::string_view family = families[i];
    if (unsupported(family)) continue;
    auto font = resolve(names_system_font(family) ? system_family : family);
    if (!font) continue;
    if (i == 0) return std::nullopt;  // the first family is there: the engine finds it at once
    return font;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_family(FcConfig* config, std::string_view family) {
  PatternPtr pattern(FcPatternCreate());
  const std::string name(family);
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());

  // After substitution the families read, for a missing one, "asked (strong), then the fallbacks (weak)";
  // the engine accepts a match only among the names up to the last strong one.
  std::vector<const FcChar8*> accepted;
  std::size_t last_strong = 0;
  FcValue value;
  FcValueBinding binding;
  for (int id = 0; FcPatternGetWithBinding(pattern.get(), FC_FAMILY, id, &value, &binding) == FcResultMatch; ++id) {
    if (value.type != FcTypeString) continue;
    accepted.push_back(value.u.s);
    if (binding != FcValueBindingWeak) last_strong = accepted.size();
  }
  if (last_strong > 0) accepted.resize(last_strong);  // all weak: any match counts, as in the engine

  FcResult result;
  PatternPtr font(FcFontMatch(config, pattern.get(), &result));
  if (!font) return std::nullopt;
  FcChar8* font_family = nullptr;
  for (int id = 0; FcPatternGetString(font.get(), FC_FAMILY, id, &font_family) == FcResultMatch; ++id) {
    for (const FcChar8* name_ok : accepted) {
      if (FcStrCmpIgnoreCase(font_family, name_ok) == 0) return std::string(chars(font_family));
    }
  }
  return std::nullopt;
}

std::string font_config(std::string_view base_config, const std::optional<FontAlias>& alias) {
  std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
                     "  <include ignore_missing=\"no\">" + xml_text(base_config) + "</include>\n";
  if (alias) {
    // After the machine's rules, so the alias only adds to them; "accept" puts the font right after the
    // family, bound as strongly as the family itself, so that an installed family would still win.
    text += "  <alias binding=\"strong\"><family>" + xml_text(alias->family) + "</family><accept><family>" +
            xml_text(alias->font) + "</family></accept></alias>\n";
  }
  return text + "</fontconfig>\n";
}

namespace {

// Written whole under a name of this process, then renamed over the last one: a web process, or a window
// starting at the same time, reads either file complete.
Expected<void> replace_file(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  const std::string part = path + "." + std::to_string(::getpid());
  {
    std::ofstream out(part, std::ios::trunc);
    out << text;
    if (!out.flush()) return fail("cannot write " + part);
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(part, ec);
    return fail("cannot write " + path + ": " + why);
  }
  return {};
}

}  // namespace

Expected<PageFontConfig> PageFontConfig::create(const std::string& dir) {
  if (!FcInit()) return fail("fontconfig cannot load the machine's configuration");
  std::unique_ptr<FcChar8, decltype(&FcStrFree)> base(FcConfigFilename(nullptr), FcStrFree);
  if (!base) return fail("fontconfig names no configuration file");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir + ": " + ec.message());
  PageFontConfig config(chars(base.get()), (std::filesystem::path(dir) / "fonts.conf").string());
  if (auto written = replace_file(config.path_, font_config(config.base_, std::nullopt)); !written) {
    return fail(written.error());
  }
  return config;
}

Expected<void> PageFontConfig::resolve(std::span<const std::string_view> families,
                                       std::string_view system_family) const {
  if (families.empty()) return {};
  FcConfig* machine = FcConfigGetCurrent();  // loaded in create(), before FONTCONFIG_FILE named this file
  const auto font = fallback_font(families, system_family,
                                  [machine](std::string_view family) { return resolve_family(machine, family); });
  if (!font) return {};
  return replace_file(path_, font_config(base_, FontAlias{std::string(families[0]), *font}));
}

}  // namespace ardil::platform
