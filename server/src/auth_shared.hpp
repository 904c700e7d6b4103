// What the rooms of the auth server share: the one failure type (answered in one place by auth.cpp), body
// readers, rate limits, code hashing and windows, identities, sessions and the application of a code.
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
[[noreturn]] void code_invalid();

// A member that must be a string when present; null counts as absent.
std::optional<std::string> str(const Json &body, const char *key);
void limit(App &app, const httplib::Request &req, const char *bucket, int per_window, int window_seconds);

std::string code_hash(const std::string &target, const std::string &code);
int64_t code_lifetime(const App &app, const std::string &kind);
bool within_resend_window(const std::optional<int64_t> &sent_at);
std::string resend_wait_message(int64_t sent_at_micros);

Identity make_identity(const User &u, const std::string &provider, int64_t now);
// Opens a new auth session for `u` inside the caller's write transaction.
Json start_session(App &app, const httplib::Request &req, Conn &c, User &u, const std::string &amr);
// Applies a verified code to the account (inside the caller's transaction).
void apply_code(Conn &c, User &u, const OneTimeCode &code);

}  // namespace ardil::auth_detail
