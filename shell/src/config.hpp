// The compiled configuration of ardil-desktop: identity, the main window record, build settings, the
// package record and the permission table. Nothing here is read from a file at run time.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ardil {

struct Identity {
  std::string_view product_name = "Ardil AI";
  std::string_view version = "0.1.0";
  std::string_view identifier = "ardil-desktop";
};

// Keys of the window record; an absent optional keeps the platform's default.
struct WindowRecord {
  std::string_view label = "main";
  std::string_view title = "Ardil AI";
  std::string url;  // the start page
  int width = 1200, height = 800;  // inner size, logical pixels
  bool create = true;
  bool center = false;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop_enabled = true;   // the shell takes file drops itself
  bool incognito = false;          // the web view profile persists
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
};

struct BuildSettings {
  std::string_view front_end_dir = "../web-original";
  std::optional<std::string_view> content_security_policy;  // none
  bool inject_global_api = false;  // page script reaches the shell only through the bridge's entry point
  std::array<std::string_view, 5> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                           "icons/icon.icns", "icons/icon.ico"};
};

// How the web engine draws and how much it keeps, compiled in like the rest. Memory and start-up time of
// the window depend mostly on these (bench/shell measures every choice beside Chromium).
enum class Acceleration {
  by_renderer,  // composite on the GPU only when a hardware GL renderer is there; a software one is never loaded
  always,
  never,
};
enum class CacheModel { web_browser, document_browser, document_viewer };

struct EngineSettings {
  Acceleration acceleration = Acceleration::by_renderer;
  CacheModel cache_model = CacheModel::web_browser;
  int memory_limit_mib = 0;  // web process memory limit that starts the engine's clean-ups; 0: its default
  // Whether WebKit's DMA-BUF renderer hands the frames to the window when the view does not composite on
  // the GPU. Without it they come through plain shared memory, and the shell and its web processes hold
  // about 10 MiB less (bench/shell); with GPU compositing the renderer is always kept.
  bool dmabuf_renderer_without_gpu = false;
  // Whether the shell resolves the page's font list before the engine starts and, when its first family
  // is missing here, points that family at the font the list falls to (see platform/page_font.hpp). The
  // page looks the same either way; without it the engine's first layout takes about 200 ms longer.
  bool resolve_page_font = true;
};

struct PackageRecord {
  std::string_view product_name = "Ardil AI";
  std::string_view version = "0.1.0";
  std::array<std::string_view, 1> authors = {"you"};
  std::string_view description = "A desktop chat assistant";
  std::string_view name = "ardil-desktop";
};

// One grant: which windows and origins may call which bridge commands, and the URLs the link opener may
// open for them.
struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> origins;  // exact serialised origins
  std::vector<std::string> commands;
  std::vector<std::string> open_url_patterns;
};

struct PermissionTable {
  std::vector<Grant> grants;
};

// Plugin command names of the bridge.
inline constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
inline constexpr std::string_view kRevealItem = "plugin:opener|reveal_item_in_dir";
inline constexpr std::string_view kAppName = "plugin:app|name";
inline constexpr std::string_view kAppVersion = "plugin:app|version";
inline constexpr std::string_view kAppIdentifier = "plugin:app|identifier";

// The application origin on this platform (custom scheme).
inline constexpr std::string_view kAppScheme = "ardil";
inline constexpr std::string_view kAppOrigin = "ardil://localhost";

// The font list of the front end's text, as its stylesheet declares it (--font; a unit test compares).
inline constexpr std::array<std::string_view, 7> kPageFontFamilies = {
    "Inter", "Segoe UI", "system-ui", "-apple-system", "Helvetica Neue", "Arial", "sans-serif"};

// The start page compiled into this executable (ARDIL_START_URL of the build), and whether WebDriver may
// drive its window (only in test builds).
extern const std::string_view kStartUrl;
extern const bool kAutomationAllowed;

struct AppConfig {
  Identity identity;
  WindowRecord window;
  BuildSettings build;
  EngineSettings engine;
  PackageRecord package;
  PermissionTable permissions;
};

// The whole configuration for a start page. The grant names the application origin and the start page's
// exact origin (otherwise links the start page hands to the link opener would be cancelled unopened).
AppConfig make_config(std::string_view start_url);

}  // namespace ardil
