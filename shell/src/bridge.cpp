// Bridge dispatch and the application's commands.
#include "bridge.hpp"

#include <algorithm>
#include <array>

#include "text.hpp"

namespace ardil {
namespace {

using nlohmann::json;

// Whole-string, case-sensitive comparison without wildcards, so an empty list in a grant matches
// nothing and denies whatever is being checked.
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// How a value that is not the expected type is described in an argument error.
std::string describe(const json& v) {
  // Numbers, booleans and strings show their JSON text, while arrays and objects are only named,
  // so the message does not grow with their contents. dump() already puts quotation marks round a
  // string.
  switch (v.type()) {
    case json::value_t::null: return "unit value";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Reads a required string argument; the errors name the key and the command.
Expected<std::string> string_arg(const json& args, std::string_view command, std::string_view key) {
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  // The argument value is null when the page passed none, and at() throws on an absent key, so
  // both cases must return here for the failure to stay a value.
  if (!args.is_object() || !args.contains(key)) {
    return fail(prefix + "command " + std::string(command) + " missing required key " + std::string(key));
  }
  const json& v = args.at(key);
  if (!v.is_string()) return fail(prefix + "invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

std::string not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

constexpr std::array<std::string_view, 5> kPluginCommands = {kOpenUrl, kRevealItem, kAppName, kAppVersion,
                                                             kAppIdentifier};

}  // namespace

Expected<std::string> greet(const json& args) {
  auto name = string_arg(args, "greet", "name");
  if (!name) return fail(name.error());
  return "Hello, " + name.value() + "! You've been greeted from C++!";
}

// An empty optional means the command is unknown here, whereas a Reply holding an Error means
// greet refused its arguments; callers must keep the two apart.
std::optional<Reply> handle_app_command(std::string_view command, const json& args) {
  if (command != "greet") return std::nullopt;
  auto reply = greet(args);
  if (!reply) return Reply(fail(reply.error()));
  return Reply(json(std::move(reply).value()));
}

// One grant has to match window, origin and command together: a window listed in one grant and a
// command listed in another do not add up to permission.
bool Bridge::allowed(std::string_view window, std::string_view origin, std::string_view command) const {
  return std::any_of(config_.permissions.grants.begin(), config_.permissions.grants.end(), [&](const Grant& g) {
    return contains(g.windows, window) && contains(g.origins, origin) && contains(g.commands, command);
  });
}

// The pattern must come from a grant that itself covers this window, origin and kOpenUrl, so
// patterns of an unrelated grant never widen it. Later grants are still tried when one has no
// match.
bool Bridge::url_allowed(std::string_view window, std::string_view origin, std::string_view url) const {
  for (const Grant& g : config_.permissions.grants) {
    if (!contains(g.windows, window) || !contains(g.origins, origin) || !contains(g.commands, kOpenUrl)) continue;
    for (const std::string& pattern : g.open_url_patterns) {
      if (glob_match(pattern, url)) return true;
    }
  }
  return false;
}

Reply Bridge::invoke(const Invocation& call) const {
  const std::string& cmd = call.command;
  const bool plugin = std::find(kPluginCommands.begin(), kPluginCommands.end(), cmd) != kPluginCommands.end();
  // Unknown plugin commands, and names the application's handler does not have, are not found.
  if (!plugin && cmd != "greet") return fail(not_found(cmd));
  if (!allowed(call.window, call.origin, cmd)) {
    return fail(cmd + " not allowed on window \"" + call.window + "\" for origin \"" + call.origin + "\"");
  }

  if (cmd == kOpenUrl) {
    auto url = string_arg(call.args, cmd, "url");
    if (!url) return fail(url.error());
    // allowed() has only shown that the command may be called; the address itself is checked here,
    // before the opener receives it.
    if (!url_allowed(call.window, call.origin, url.value())) return fail("Not allowed to open url " + url.value());
    if (auto opened = opener_.open_url(url.value()); !opened) return fail(opened.error());
    return json(nullptr);
  }
  if (cmd == kRevealItem) {
    auto path = string_arg(call.args, cmd, "path");
    if (!path) return fail(path.error());
    if (auto shown = opener_.reveal_item(path.value()); !shown) return fail(shown.error());
    return json(nullptr);
  }
  if (cmd == kAppName) return json(std::string(config_.identity.product_name));
  if (cmd == kAppVersion) return json(std::string(config_.identity.version));
  if (cmd == kAppIdentifier) return json(std::string(config_.identity.identifier));
  // Only greet gets this far, since other names were rejected at the top or returned above, so the
  // optional is never empty. A name added to kPluginCommands without its own branch would
  // dereference an empty one here.
  return *handle_app_command(cmd, call.args);
}

}  // namespace ardil
