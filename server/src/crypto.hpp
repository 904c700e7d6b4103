// Signatures and secrets: HMAC-SHA256, HS256 access tokens, password hashing (argon2id), digests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util.hpp"

namespace ardil {

std::string hmac_sha256(std::string_view key, std::string_view message);
std::string sha256(std::string_view data);
std::string sha224(std::string_view data);
bool equal_constant_time(std::string_view a, std::string_view b);

// HS256 JSON Web Tokens. Only HS256 is accepted on the way in; "none" and every other algorithm fail.
std::string jwt_sign(const Json &payload, std::string_view secret);

enum class JwtFailure { Parts, Decode, Algorithm, Signature, Expired };
struct JwtResult {
  std::optional<Json> claims;
  JwtFailure failure = JwtFailure::Decode;
  int parts = 0;
};
JwtResult jwt_verify(std::string_view token, std::string_view secret, int64_t now_seconds);

// Passwords: argon2id through libsodium, in its self-describing "$argon2id$..." text form.
void crypto_init();
std::string password_hash(std::string_view password);
bool password_verify(std::string_view hash, std::string_view password);

}  // namespace ardil
