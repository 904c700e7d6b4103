// Building the compiled configuration.
#include "config.hpp"

#include "text.hpp"

namespace ardil {

AppConfig make_config(std::string_view start_url) {
  AppConfig c;
  c.window.url = std::string(start_url);

  Grant g;
  // Taken from the window record so that the label Bridge::allowed compares stays the same.
  g.windows = {std::string(c.window.label)};
  g.origins = {std::string(kAppOrigin)};
  // An origin equal to kAppOrigin is not listed twice and an empty one is left out; any other
  // start page makes two entries.
  if (const std::string start = origin_of(start_url); !start.empty() && start != kAppOrigin) {
    g.origins.push_back(start);
  }
  g.commands = {std::string(kAppName), std::string(kAppVersion), std::string(kAppIdentifier),
                std::string(kOpenUrl), std::string(kRevealItem), "greet"};
  g.open_url_patterns = {"mailto:*", "tel:*", "http://*", "https://*"};
  c.permissions.grants.push_back(std::move(g));
  return c;
}

}  // namespace ardil
