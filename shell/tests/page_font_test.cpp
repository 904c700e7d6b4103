// The page's font list resolved ahead of the engine: which font a family names under a given fontconfig
// configuration, which font the list falls to, the configuration written for it, and the list itself
// against the front end's stylesheet.
#include "platform/page_font.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <cstdlib>

#include <unistd.h>

#include "config.hpp"
#include "test_support.hpp"

namespace ardil::platform {
namespace {

namespace fs = std::filesystem;

using ardil::testing::read_file;

// A machine with only the DejaVu fonts, a metric alias (Arial is DejaVu Serif, bound "same"), a family that
// fontconfig falls back from to a default font (weakly, after it), one with a preferred font (weakly, but
// before it, which the engine accepts as it accepts the generic families' preferences) and sans-serif.
constexpr const char* kMachine = R"(<?xml version="1.0"?>
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <alias binding="same"><family>Arial</family><accept><family>DejaVu Serif</family></accept></alias>
  <alias><family>Helvetica Neue</family><default><family>DejaVu Serif</family></default></alias>
  <alias><family>Verdana</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
</fontconfig>
)";

class Fontconfig : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = FcConfigCreate();
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(config_, reinterpret_cast<const FcChar8*>(kMachine), FcTrue));
    ASSERT_TRUE(FcConfigBuildFonts(config_));
  }
  void TearDown() override { FcConfigDestroy(config_); }
  FcConfig* config_ = nullptr;
};

TEST_F(Fontconfig, AFamilyResolvesOnlyToItsOwnFontOrAStrongAlias) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"DejaVu Sans", "DejaVu Sans"},
      {"dejavu serif", "DejaVu Serif"},  // family names ignore case
      {"Arial", "DejaVu Serif"},         // the metric alias
      {"Helvetica Neue", std::nullopt},  // only a default after it: the engine passes over it
      {"Verdana", "DejaVu Serif"},
      {"Inter", std::nullopt},
      {"sans-serif", "DejaVu Sans"},
  };
  for (const auto& [family, font] : cases) EXPECT_EQ(resolve_family(config_, family), font) << family;
}

TEST(FallbackFont, IsTheFirstLaterFamilyThatResolves) {
  const std::map<std::string, std::string> machine = {
      {"Sans", "DejaVu Sans"}, {"Cantarell", "Cantarell"}, {"Liberation Sans", "Liberation Sans"},
      {"Arial", "Liberation Sans"}, {"sans-serif", "DejaVu Sans"}};
  const FamilyResolver on_machine = [&machine](std::string_view family) -> std::optional<std::string> {
    const auto it = machine.find(std::string(family));
    return it == machine.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  struct Case {
    std::vector<std::string_view> families;
    std::string_view system_family;
    std::optional<std::string> font;
  };
  const Case cases[] = {
      // The page's own list: the desktop's font stands for system-ui.
      {{kPageFontFamilies.begin(), kPageFontFamilies.end()}, "Sans", "DejaVu Sans"},
      {{kPageFontFamilies.begin(), kPageFontFamilies.end()}, "Cantarell", "Cantarell"},
      // A desktop font that is not installed: the next family, a metric alias here.
      {{kPageFontFamilies.begin(), kPageFontFamilies.end()}, "Missing Sans", "Liberation Sans"},
      // -apple-system is never looked up, even where a font of that name would match.
      {{"Inter X", "-apple-system", "sans-serif"}, "Sans", "DejaVu Sans"},
      // Installed first family: nothing to alias.
      {{"Cantarell", "Segoe UI", "sans-serif"}, "Sans", std::nullopt},
      // Nothing resolves: the engine's last resort decides, no alias.
      {{"Inter X", "Segoe UI"}, "Sans", std::nullopt},
      {{}, "Sans", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fallback_font(c.families, c.system_family, on_machine), c.font)
        << c.families.size() << " families, system font " << c.system_family;
  }
}

TEST(SystemFontFamily, DropsTheSizeLikeTheEngine) {
  EXPECT_EQ(system_font_family("Sans 10"), "Sans");
  EXPECT_EQ(system_font_family("Noto Sans UI 11"), "Noto Sans UI");
  EXPECT_EQ(system_font_family("Cantarell"), "Cantarell");
  EXPECT_EQ(system_font_family(""), "Sans");
}

// The written configuration is one fontconfig loads: the machine's rules stay, and the missing first
// family now resolves to the font the list falls to; an installed family would still win.
TEST_F(Fontconfig, TheAliasConfigurationResolvesTheFirstFamilyToTheFallback) {
  const fs::path dir = fs::temp_directory_path() / ("ardil-fonts-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "machine.conf") << kMachine;
  }
  const std::string text = font_config((dir / "machine.conf").string(), FontAlias{"Inter & Co", "DejaVu Serif"});
  EXPECT_NE(text.find("<family>Inter &amp; Co</family>"), std::string::npos) << text;

  FcConfig* aliased = FcConfigCreate();
  ASSERT_TRUE(FcConfigParseAndLoadFromMemory(aliased, reinterpret_cast<const FcChar8*>(text.c_str()), FcTrue));
  ASSERT_TRUE(FcConfigBuildFonts(aliased));
  EXPECT_EQ(resolve_family(aliased, "Inter & Co"), "DejaVu Serif");
  EXPECT_EQ(resolve_family(aliased, "Arial"), "DejaVu Serif");
  EXPECT_EQ(resolve_family(aliased, "Helvetica Neue"), std::nullopt);
  FcConfigDestroy(aliased);

  const std::string installed = font_config((dir / "machine.conf").string(), FontAlias{"DejaVu Sans", "DejaVu Serif"});
  FcConfig* keeps = FcConfigCreate();
  ASSERT_TRUE(FcConfigParseAndLoadFromMemory(keeps, reinterpret_cast<const FcChar8*>(installed.c_str()), FcTrue));
  ASSERT_TRUE(FcConfigBuildFonts(keeps));
  EXPECT_EQ(resolve_family(keeps, "DejaVu Sans"), "DejaVu Sans");
  FcConfigDestroy(keeps);
  fs::remove_all(dir);
}

// The file the web processes load, on this machine's own configuration (the DejaVu fonts are installed):
// first the machine's configuration unchanged, then the alias only when the first family is missing.
TEST(PageFontConfigFile, IsTheMachinesUntilResolvedThenAliasesOnlyAMissingFirstFamily) {
  ASSERT_EQ(std::getenv("FONTCONFIG_FILE"), nullptr);
  const fs::path dir = fs::temp_directory_path() / ("ardil-page-font-" + std::to_string(::getpid()));
  auto config = PageFontConfig::create((dir / "profile").string());
  ASSERT_TRUE(config) << config.error();
  const std::string path = config.value().path();
  const std::string unchanged = read_file(path);
  EXPECT_NE(unchanged.find("<include ignore_missing=\"no\">/"), std::string::npos) << unchanged;
  EXPECT_EQ(unchanged.find("<alias"), std::string::npos) << unchanged;

  const std::string_view installed_first[] = {"DejaVu Serif", "system-ui", "sans-serif"};
  ASSERT_TRUE(config.value().resolve(installed_first, "Sans"));
  EXPECT_EQ(read_file(path), unchanged);

  const std::string_view missing_first[] = {"Ardil Missing Sans", "-apple-system", "DejaVu Serif", "sans-serif"};
  ASSERT_TRUE(config.value().resolve(missing_first, "Sans"));
  const std::string aliased = read_file(path);
  EXPECT_NE(aliased.find("<family>Ardil Missing Sans</family><accept><family>DejaVu Serif</family></accept>"),
            std::string::npos) << aliased;

  // What the web process then sees.
  FcConfig* web = FcConfigCreate();
  ASSERT_TRUE(FcConfigParseAndLoad(web, reinterpret_cast<const FcChar8*>(path.c_str()), FcTrue));
  ASSERT_TRUE(FcConfigBuildFonts(web));
  EXPECT_EQ(resolve_family(web, "Ardil Missing Sans"), "DejaVu Serif");
  FcConfigDestroy(web);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "profile"), fs::directory_iterator()), 1);  // no part left
  fs::remove_all(dir);
}

TEST(PageFontFamilies, AreTheStylesheetsFontList) {
  const std::string index = read_file(fs::path(ARDIL_WEB_DIR) / "index.html");
  const std::string key = "--font: ";
  const auto start = index.find(key);
  ASSERT_NE(start, std::string::npos);
  std::istringstream list(index.substr(start + key.size(), index.find(';', start) - start - key.size()));
  std::vector<std::string> declared;
  for (std::string family; std::getline(list >> std::ws, family, ',');) {
    if (family.size() > 1 && family.front() == '"') family = family.substr(1, family.size() - 2);
    declared.push_back(family);
  }
  EXPECT_EQ(declared, std::vector<std::string>(kPageFontFamilies.begin(), kPageFontFamilies.end()));
}

}  // namespace
}  // namespace ardil::platform
