// HMAC, digests, HS256 tokens and argon2id password hashes.
#include "crypto.hpp"

#include <semaphore>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include "limits.hpp"

namespace ardil {

namespace {
// OWASP's argon2id minimum (19 MiB, 2 passes): strong, yet a burst of sign-ups stays light on memory.
constexpr unsigned long long kPwOpsLimit = 2;
// libsodium takes this limit in bytes: 19 * 1024 * 1024 = 19922944. Raising it affects new hashes
// only, since each stored hash carries its own limits.
constexpr std::size_t kPwMemLimit = 19u * 1024u * 1024u;

// Each argon2id run holds kPwMemLimit bytes: a burst of sign-ins, sign-ups or password changes waits
// here instead of multiplying the process's memory.
std::counting_semaphore<> hashing_slots(limits::kConcurrentPasswordHashes);

// Taken for the length of a scope, so the slot comes back on a throw as well. A copy would release
// the same slot twice, hence no copying.
struct HashingSlot {
  HashingSlot() { hashing_slots.acquire(); }
  ~HashingSlot() { hashing_slots.release(); }
  HashingSlot(const HashingSlot &) = delete;
  HashingSlot &operator=(const HashingSlot &) = delete;
};

// Answers the raw bytes, not hex: 32 for SHA-256, 28 for SHA-224.
std::string digest(const EVP_MD *md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<char *>(out), len);
}
}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(message.data()),
            message.size(), out, &len))
    throw std::runtime_error("hmac failed");
  return std::string(reinterpret_cast<char *>(out), len);
}

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha224(std::string_view data) { return digest(EVP_sha224(), data); }

// Different lengths answer at once; for equal lengths the time taken does not tell where the bytes
// differ.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string jwt_sign(const Json &payload, std::string_view secret) {
  static const std::string header = base64_encode(R"({"alg":"HS256","typ":"JWT"})", true, false);
  // The signature covers the encoded text, not the JSON behind it.
  std::string signing_input = header + '.' + base64_encode(json_text(payload), true, false);
  return signing_input + '.' + base64_encode(hmac_sha256(secret, signing_input), true, false);
}

JwtResult jwt_verify(std::string_view token, std::string_view secret, int64_t now) {
  JwtResult r;
  std::size_t d1 = token.find('.');
  // Without the npos test, d1 + 1 would wrap to 0 and search from the start again.
  std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  r.parts = 1;
  // One more part than dots: "a.b" gives 2, and the empty token is set to 0 below.
  for (char c : token)
    if (c == '.') ++r.parts;
  if (token.empty()) r.parts = 0;
  if (r.parts != 3) {
    r.failure = JwtFailure::Parts;
    return r;
  }
  auto header_text = base64_decode(token.substr(0, d1), true);
  auto payload_text = base64_decode(token.substr(d1 + 1, d2 - d1 - 1), true);
  auto signature = base64_decode(token.substr(d2 + 1), true);
  // These early returns leave failure at its default, Decode.
  if (!header_text || !payload_text || !signature) return r;
  Json header = Json::parse(*header_text, nullptr, false);
  Json payload = Json::parse(*payload_text, nullptr, false);
  if (header.is_discarded() || !header.is_object() || payload.is_discarded() || !payload.is_object()) return r;
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || *alg != "HS256") {
    r.failure = JwtFailure::Algorithm;
    return r;
  }
  // Signs the first two parts exactly as they arrived, since writing the parsed JSON out again
  // could change its bytes.
  if (!equal_constant_time(*signature, hmac_sha256(secret, token.substr(0, d2)))) {
    r.failure = JwtFailure::Signature;
    return r;
  }
  auto exp = payload.find("exp");
  if (exp != payload.end()) {
    if (!exp->is_number()) return r;
    // The expiry second itself is too late: exp 1000 passes at 999 and fails at 1000. A token
    // without exp does not expire.
    if (exp->get<double>() <= double(now)) {
      r.failure = JwtFailure::Expired;
      return r;
    }
  }
  // Set only once every check has passed, so callers must test claims: failure still reads Decode
  // on success.
  r.claims = std::move(payload);
  return r;
}

void crypto_init() {
  // A repeated call is harmless: sodium_init then answers 1, not a negative number.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

std::string password_hash(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  HashingSlot slot;
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPwOpsLimit, kPwMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("out of memory while hashing a password");
  return out;
}

bool password_verify(std::string_view hash, std::string_view password) {
  // libsodium needs a terminated string, which a string_view does not promise.
  std::string h(hash);
  HashingSlot slot;
  // Salt and limits come from the hash text; a malformed hash answers false, like a wrong
  // password.
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

}  // namespace ardil
