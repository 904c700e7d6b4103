// Start-up in order: the application context, the link opener and the command handler, the window with
// the bridge and the page script, then the event loop. A start-up failure ends the process with a message
// on the error stream and status 101.
#include "app.hpp"

#include <iostream>

#include "assets.hpp"
#include "bridge.hpp"
#include "config.hpp"
#include "link_opener.hpp"
#include "platform/platform.hpp"
#include "serve.hpp"
#include "text.hpp"

namespace ardil {

int run_app(std::string_view start_url, bool automation, const EngineSettings* engine) {
  AppConfig config = make_config(start_url);
  if (engine) config.engine = *engine;
  const AssetTable& assets = embedded_assets();
  // The start page's origin may read the embedded files; the application origin when it has none.
  std::string allow_origin = origin_of(start_url);
  if (allow_origin.empty()) allow_origin = std::string(kAppOrigin);

  auto opener = platform::make_system_opener();
  const Bridge bridge(config, *opener);

  platform::LaunchSpec spec;
  spec.window = &config.window;
  spec.engine = &config.engine;
  spec.app_scheme = kAppScheme;
  spec.profile_name = config.identity.identifier;
  spec.window_icon_png = assets.get("/logo.png").value_or(std::string());
  spec.page_script = kLinkOpenerScript;
  spec.automation = automation;

  platform::Handlers handlers;
  handlers.serve = [&](std::string_view uri) { return serve_request(assets, uri, allow_origin); };
  handlers.invoke = [&](const Invocation& call) { return bridge.invoke(call); };
  handlers.drop = [](const platform::DropEvent&) {};  // taken by the shell; nothing listens to drops yet

  auto status = platform::run(spec, std::move(handlers));
  if (!status) {
    std::cerr << "error while running Ardil AI application: " << status.error() << std::endl;
    return 101;
  }
  return status.value();
}

}  // namespace ardil
