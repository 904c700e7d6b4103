// The auth server under /auth/v1: sign-up and confirmation codes, password sign-in, refresh-token rotation,
// the current user, sign-out, phone codes, settings, and the answers for providers that are not set up.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "util.hpp"

namespace ardil {

struct App;

// "+34 600 111 222" -> "34600111222"; nullopt when it is not an E.164 number.
std::optional<std::string> normalize_phone(std::string_view phone);

// The refresh token handed out for a stored nonce: only the server's secret turns one into the other,
// so the database alone never holds a usable token.
std::string refresh_token_text(std::string_view secret, std::string_view nonce);

// "…#a=1&b=2" fragment of a session for redirects, parameters sorted by name.
std::string session_fragment(const Json &session, const std::string &type);

// An error in the auth service's shape: {"code","error_code","message"} with the API version header.
void send_auth_error(httplib::Response &res, int status, const std::string &code, const std::string &message);

// The answers for auth features this server does not offer; installed ahead of the catch-all 404.
void install_auth_refusals(httplib::Server &svr, App &app);

}  // namespace ardil
