// A software authenticator for the WebAuthn units: real keys (OpenSSL), real CBOR (libcbor), and the
// bytes a browser would post for a registration or a sign-in, each part open to tampering by the test.
#pragma once
#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crypto.hpp"
#include "util.hpp"

namespace ardil::test {

// Builds the byte strings that the WebAuthn checks take as input. The CBOR helpers return items
// that the caller owns; cmap takes over its entries and serialize releases the whole tree, so a
// nested expression needs no clean-up. The key makers pair an OpenSSL key with its COSE form. The
// ceremony helpers then assemble client data, authenticator data and the attestation object, which
// Key::sign can cover with a signature.
inline constexpr uint8_t kUP = 0x01, kUV = 0x04, kBE = 0x08, kBS = 0x10, kAT = 0x40;

// ---- CBOR building ----
struct CborOwner {
  // cbor_decref wants the address of the pointer, as it clears it when the item is freed; the
  // by-value parameter provides one.
  void operator()(cbor_item_t *i) const { cbor_decref(&i); }
};
using Cbor = std::unique_ptr<cbor_item_t, CborOwner>;

// The shortest encoding, as authenticators write it.
inline cbor_item_t *cint(int64_t v) {
  // CBOR stores a negative v as -1 - v, so -7 becomes 6 and -257 becomes 256, which already needs
  // the 16-bit form. This way round, the lowest int64 does not overflow either.
  uint64_t n = v >= 0 ? uint64_t(v) : uint64_t(-1 - v);
  cbor_item_t *i = n < 0x100 ? cbor_build_uint8(uint8_t(n))
                   : n < 0x10000 ? cbor_build_uint16(uint16_t(n))
                   : n < 0x100000000 ? cbor_build_uint32(uint32_t(n))
                                     : cbor_build_uint64(n);
  if (v < 0) cbor_mark_negint(i);
  return i;
}
inline cbor_item_t *cbytes(const std::string &b) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(b.data()), b.size());
}
inline cbor_item_t *ctext(const std::string &t) { return cbor_build_stringn(t.data(), t.size()); }

// A map from (key, value) items; the map takes both.
inline cbor_item_t *cmap(std::vector<std::pair<cbor_item_t *, cbor_item_t *>> entries) {
  cbor_item_t *m = cbor_new_definite_map(entries.size());
  // cbor_map_add takes its own reference to key and value. cbor_move gives up the caller's, which
  // leaves the map as sole owner; without it both items would leak.
  for (auto &[k, v] : entries) cbor_map_add(m, cbor_pair{cbor_move(k), cbor_move(v)});
  return m;
}

inline std::string serialize(cbor_item_t *item) {
  // Takes ownership first, so the item is released on return and also if building the string
  // throws.
  Cbor owned(item);
  unsigned char *buf = nullptr;
  std::size_t cap = 0;
  std::size_t n = cbor_serialize_alloc(item, &buf, &cap);
  std::string out(reinterpret_cast<char *>(buf), n);
  free(buf);
  return out;
}

// ---- keys ----
struct Key {
  int alg;
  // Shared, so copies of a Key use the same key pair, and the last copy frees it.
  std::shared_ptr<EVP_PKEY> pkey;
  std::string cose;  // CBOR bytes

  std::string sign(const std::string &data) const {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    std::size_t n = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey.get());
    // With no output buffer this call just reports the largest possible signature size; the second
    // call signs.
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    std::string sig(n, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char *>(sig.data()), &n,
                   reinterpret_cast<const unsigned char *>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    // A DER-encoded ECDSA signature varies in length and may be shorter than that maximum, so the
    // unused tail is cut.
    sig.resize(n);
    return sig;
  }
};

inline Key es256_key() {
  std::shared_ptr<EVP_PKEY> k(EVP_EC_gen("P-256"), EVP_PKEY_free);
  // An uncompressed P-256 point: the byte 04, then x and y of 32 bytes each, hence the offsets 1
  // and 33 below.
  unsigned char pub[65];
  std::size_t n = 0;
  if (!k || EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n) != 1 || n != 65)
    throw std::runtime_error("EC key");
  std::string x(reinterpret_cast<char *>(pub + 1), 32), y(reinterpret_cast<char *>(pub + 33), 32);
  std::string cose = serialize(cmap({{cint(1), cint(2)}, {cint(3), cint(-7)}, {cint(-1), cint(1)},
                                     {cint(-2), cbytes(x)}, {cint(-3), cbytes(y)}}));
  return Key{-7, k, cose};
}

inline Key rs256_key() {
  std::shared_ptr<EVP_PKEY> k(EVP_RSA_gen(2048), EVP_PKEY_free);
  // Must start as null: OpenSSL then allocates the numbers, and the lambda below frees each after
  // copying it.
  BIGNUM *n = nullptr, *e = nullptr;
  if (!k || EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1)
    throw std::runtime_error("RSA key");
  auto bytes = [](BIGNUM *b) {
    std::string s(BN_num_bytes(b), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char *>(s.data()));
    BN_free(b);
    return s;
  };
  std::string nb = bytes(n), eb = bytes(e);
  std::string cose = serialize(cmap({{cint(1), cint(3)}, {cint(3), cint(-257)}, {cint(-1), cbytes(nb)}, {cint(-2), cbytes(eb)}}));
  return Key{-257, k, cose};
}

// ---- ceremonies ----
inline std::string client_data(const std::string &type, const std::string &challenge, const std::string &origin) {
  Json j{{"type", type}, {"challenge", base64_encode(challenge, true, false)}, {"origin", origin}, {"crossOrigin", false}};
  return j.dump();
}

// Without attested data the result is 37 bytes: a 32-byte hash, one flag byte and a big-endian
// counter, so 258 is written as 00 00 01 02.
inline std::string auth_data(const std::string &rp_id, uint8_t flags, uint32_t count, const std::string &attested = "") {
  std::string d = sha256(rp_id);
  d += char(flags);
  for (int s = 24; s >= 0; s -= 8) d += char((count >> s) & 0xff);
  return d + attested;
}

// The id has a two-byte big-endian length, 00 10 for 16 bytes. The key has none, so a reader must
// find its end from the CBOR itself.
inline std::string attested_data(const std::string &credential_id, const std::string &cose) {
  std::string d(16, '\x11');  // AAGUID
  d += char(credential_id.size() >> 8);
  d += char(credential_id.size() & 0xff);
  return d + credential_id + cose;
}

// An attestation object {fmt, attStmt, authData}; `statement` is taken.
inline std::string attestation(const std::string &fmt, cbor_item_t *statement, const std::string &auth) {
  return serialize(cmap({{ctext("fmt"), ctext(fmt)}, {ctext("attStmt"), statement}, {ctext("authData"), cbytes(auth)}}));
}

// Needs a non-empty string. The length stays the same, so a changed signature keeps its outer
// form.
inline std::string flip_last(std::string s) {
  s.back() = char(s.back() ^ 1);
  return s;
}

}  // namespace ardil::test
