// What the rooms of the auth server share: the one failure type (answered in one place by auth.cpp), body
// readers, rate limits, the keyed code hash and the resend window, and identities.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "app.hpp"
#include "store.hpp"
#include "util.hpp"

namespace ardil::auth_detail {

// Every auth failure: thrown by a handler, turned into {"code","message"} with the API version header.
struct AuthFail {
  int status;
  std::string code;
  std::string message;
  Json extra = Json::object();
};

[[noreturn]] void fail(int status, std::string code, std::string message);

// A member that must be a string when present; null counts as absent.
std::optional<std::string> str(const Json &body, const char *key);
void limit(App &app, const httplib::Request &req, const char *bucket, int per_window, int window_seconds);

std::string code_hash(const App &app, const std::string &target, const std::string &code);
bool within_resend_window(const App &app, const std::optional<int64_t> &sent_at);
std::string resend_wait_message(const App &app, int64_t sent_at_micros);

Identity make_identity(const User &u, const std::string &provider, int64_t now);

}  // namespace ardil::auth_detail
