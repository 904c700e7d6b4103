// Randomness and identifiers: random bytes, digits and letters from the system's generator, and UUIDs.
#include "util.hpp"

#include <cctype>
#include <stdexcept>

#include <openssl/rand.h>

namespace ardil {

// RAND_bytes fills the string in place and reports success only as 1, so a failure throws instead
// of handing out the zero-filled buffer.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), int(n)) != 1) {
    throw std::runtime_error("no randomness available");
  }
  return out;
}

namespace {
// Unbiased choice from an alphabet by rejection sampling.
std::string random_from(std::string_view alphabet, std::size_t n) {
  std::string out;
  out.reserve(n);
  // The largest multiple of the alphabet's size up to 256: 250 for 10 digits, 248 for 62
  // characters. Higher bytes are dropped, as they would favour the first characters.
  const unsigned limit = 256 - 256 % alphabet.size();
  while (out.size() < n) {
    // Twice the bytes needed usually covers the rejected ones; otherwise the outer loop draws
    // again.
    for (unsigned char c : random_bytes(n * 2)) {
      if (c < limit) out += alphabet[c % alphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}
}  // namespace

std::string random_digits(std::size_t n) { return random_from("0123456789", n); }
std::string random_alnum(std::size_t n) {
  return random_from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", n);
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // Byte 6 gets version 4 in its high half, byte 8 the variant bits 10, so the third group starts
  // with 4 and the fourth with 8, 9, a or b.
  b[6] = char((uint8_t(b[6]) & 0x0F) | 0x40);
  b[8] = char((uint8_t(b[8]) & 0x3F) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
         h.substr(20);
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace ardil
