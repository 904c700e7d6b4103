// The command bridge's native side: permission check by window label and calling origin, the link
// opener's commands, a few read-only identity queries, and the application command handler (`greet`).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "expected.hpp"

namespace ardil {

struct Invocation {
  std::string command;
  nlohmann::json args;  // the page's argument object (null when none was given)
  std::string window;   // label of the calling window
  std::string origin;   // serialised origin of the calling frame
};

using Reply = Expected<nlohmann::json>;

// Operation 4 of the platform: the system's default handler.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Expected<void> open_url(const std::string& url) = 0;
  virtual Expected<void> reveal_item(const std::string& path) = 0;
};

// The greeting: "Hello, <name>! You've been greeted from C++!".
Expected<std::string> greet(const nlohmann::json& args);

// The application command handler: nothing when it has no such command.
std::optional<Reply> handle_app_command(std::string_view command, const nlohmann::json& args);

class Bridge {
 public:
  Bridge(const AppConfig& config, Opener& opener) : config_(config), opener_(opener) {}

  Reply invoke(const Invocation& call) const;

  bool allowed(std::string_view window, std::string_view origin, std::string_view command) const;
  bool url_allowed(std::string_view window, std::string_view origin, std::string_view url) const;

 private:
  const AppConfig& config_;
  Opener& opener_;
};

}  // namespace ardil
