// What the auth rooms (auth_sessions, auth_codes, auth_user) share: the failure every handler throws and
// the one place it is answered, request bodies and budgets, password rules, sessions and the caller, and
// the handlers themselves for the routes in auth.cpp. Phone codes have their own room (auth_phone).
#pragma once
#include <optional>
#include <string>

#include <httplib.h>

#include "app.hpp"
#include "auth.hpp"
#include "store.hpp"

namespace ardil::auth_detail {

inline constexpr const char *kApiVersion = "2024-01-01";
using limits::kAccessTokenSeconds;
using limits::kMaxPasswordBytes;
using limits::kMinPasswordLength;

// Every auth failure leaves a handler as an AuthFail, answered by guarded() in the hosted service's shape.
struct AuthFail {
  int status;
  std::string code;
  std::string message;
  Json extra = Json::object();
};
[[noreturn]] void fail(int status, std::string code, std::string message);
void answer_error(httplib::Response &res, const AuthFail &f);
void answer(httplib::Response &res, const Json &body, int status = 200);

// The JSON object of a request body (empty object when there is none).
Json parse_body(const httplib::Request &req);
// A member that must be a string when present; null counts as absent.
std::optional<std::string> str(const Json &body, const char *key);

// Request budgets per client address; the verification one also per address or number tried.
void limit(App &app, const httplib::Request &req, const char *bucket, int per_window, int window_seconds);
void limit_verify(App &app, const httplib::Request &req, const std::string &target);

const std::string &min_password_message();
void check_password(const std::string &pw);

using Handler = void (*)(App &, const httplib::Request &, httplib::Response &);
// The route handler: the API key check (unless `needs_key` is false), then `h`, its failures answered.
httplib::Server::Handler guarded(App &app, Handler h, bool needs_key = true);

// ---- sessions (auth_sessions.cpp) ----
struct Caller {
  User user;
  SessionRow session;
};
// The user and session of the request's bearer token; fails unless both still exist.
Caller require_user(App &app, const httplib::Request &req);
// Opens a new auth session for `u` inside the caller's write transaction; answers the session object.
Json start_session(App &app, const httplib::Request &req, Conn &c, User &u, const std::string &amr);
void password_grant(App &app, const httplib::Request &req, httplib::Response &res);
void refresh_grant(App &app, const httplib::Request &req, httplib::Response &res);
void logout(App &app, const httplib::Request &req, httplib::Response &res);

// ---- codes (auth_codes.cpp) ----
// The stored form of a code and the token of its link, keyed with the server's secret.
std::string code_hash(const App &app, const std::string &target, const std::string &code);
Identity make_identity(const User &u, const std::string &provider, int64_t now);
std::string resend_wait_message(const App &app, int64_t sent_at_micros);
bool within_resend_window(const App &app, const std::optional<int64_t> &sent_at);
// Stores a fresh e-mail code and hands it to the hook; on failure puts the previous code back and fails.
void send_email_code(App &app, const httplib::Request &req, User &u, const std::string &kind, const std::string &to,
                     const std::string &redirect_to);
// Records that a code was sent (the resend window starts now).
void mark_sent(App &app, User &u, bool email_change);
void signup(App &app, const httplib::Request &req, httplib::Response &res);
void verify_post(App &app, const httplib::Request &req, httplib::Response &res);
void verify_get(App &app, const httplib::Request &req, httplib::Response &res);
void resend(App &app, const httplib::Request &req, httplib::Response &res);

// ---- the user (auth_user.cpp) ----
void get_user(App &app, const httplib::Request &req, httplib::Response &res);
void put_user(App &app, const httplib::Request &req, httplib::Response &res);

}  // namespace ardil::auth_detail
