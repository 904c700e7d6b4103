// The auth server under /auth/v1: sign-up and confirmation codes, password sign-in, refresh-token rotation,
// the current user, sign-out, phone codes, settings, and the answers for providers that are not set up.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util.hpp"

namespace ardil {

// "+34 600 111 222" -> "34600111222"; nullopt when it is not an E.164 number.
std::optional<std::string> normalize_phone(std::string_view phone);

// The refresh token handed out for a stored nonce: only the server's secret turns one into the other,
// so the database alone never holds a usable token.
std::string refresh_token_text(std::string_view secret, std::string_view nonce);

// "…#a=1&b=2" fragment of a session for redirects, parameters sorted by name.
std::string session_fragment(const Json &session, const std::string &type);

}  // namespace ardil
