// What the shell needs of the platform's window kit, as operations: create the window and load the start
// page, serve the application origin, the command bridge, open externally, the event loop, file drops.
// One backend per platform implements it (WebKitGTK here).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../bridge.hpp"
#include "../config.hpp"
#include "../expected.hpp"
#include "../serve.hpp"

namespace ardil::platform {

struct DropEvent {
  enum class Kind { enter, over, drop, leave };
  Kind kind;
  std::vector<std::string> paths;  // filled on drop
  int x = 0, y = 0;
};

struct Handlers {
  std::function<HttpResponse(std::string_view uri)> serve;  // requests of the application origin
  std::function<Reply(const Invocation&)> invoke;           // bridge calls
  std::function<void(const DropEvent&)> drop;               // files dragged over the window
};

struct LaunchSpec {
  const WindowRecord* window = nullptr;
  const EngineSettings* engine = nullptr;  // drawing and memory of the web engine
  std::string_view app_scheme;      // custom scheme of the application origin
  std::string_view profile_name;    // folder of the persistent web view profile under the user's data dir
  std::string window_icon_png;      // PNG bytes; empty: no icon
  std::string_view page_script;     // added to every page (the link opener)
  bool automation = false;          // test builds only: WebDriver (WebKitWebDriver) may drive the window
};

// Creates the window from its record, injects the bridge and the page script, loads the start page and
// runs the event loop until the window is closed. The value is the exit status; an error means start-up
// failed.
Expected<int> run(const LaunchSpec& spec, Handlers handlers);

// The system's default handler (operation 4).
std::unique_ptr<Opener> make_system_opener();

}  // namespace ardil::platform
