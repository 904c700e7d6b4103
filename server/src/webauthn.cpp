// WebAuthn verification: CBOR through libcbor (after a bounds pass of its own, so that no declared length
// or nesting can make the decoder allocate or recurse beyond what the bytes hold), COSE keys turned into
// OpenSSL keys, and the registration and assertion checks of the WebAuthn Level 2 ceremonies.
#include "webauthn.hpp"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto.hpp"
#include "util.hpp"

namespace ardil::webauthn {

namespace {

// Checks passkey registrations and sign-ins against what the caller expects. verify_registration
// and verify_assertion begin alike: client data, then authenticator data, then its flags.
// Registration goes on to check the attestation statement and returns the new credential; an
// assertion checks the signature with the stored key and compares the sign counts. CBOR is
// measured by cbor_item_length before libcbor builds a tree from it, and parse_cose_key turns key
// bytes into the OpenSSL key that verify_with uses. Nothing is stored here: the caller supplies
// the stored credential and receives the new sign count.
constexpr uint8_t kUserPresent = 0x01;
constexpr uint8_t kUserVerified = 0x04;
constexpr uint8_t kBackupEligible = 0x08;
constexpr uint8_t kBackedUp = 0x10;
constexpr uint8_t kAttestedData = 0x40;
constexpr uint8_t kExtensions = 0x80;
constexpr std::size_t kMaxCredentialIdBytes = 1023;
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

Error malformed(std::string why) { return Error{Refusal::Malformed, std::move(why)}; }
Error failed(std::string why) { return Error{Refusal::Failed, std::move(why)}; }

// ---- CBOR ----

struct ScanState {
  // What the callbacks learned from one item's head. Leaf is the default because callbacks left
  // unset do nothing, so the scan needs a fresh state for each item.
  enum Kind { Leaf, Container, Bad } kind = Leaf;
  uint64_t children = 0;
};

void scan_bad(void *ctx) { static_cast<ScanState *>(ctx)->kind = ScanState::Bad; }
void scan_array(void *ctx, size_t n) { *static_cast<ScanState *>(ctx) = {ScanState::Container, n}; }
void scan_map(void *ctx, size_t n) {
  // A map of n pairs holds 2n items; n beyond half the address space is refused by the length check below.
  *static_cast<ScanState *>(ctx) = {ScanState::Container, n > SIZE_MAX / 2 ? SIZE_MAX : 2 * uint64_t(n)};
}
// A tag wraps exactly one item, so it counts as a container of one and uses up a level of depth.
void scan_tag(void *ctx, uint64_t) { *static_cast<ScanState *>(ctx) = {ScanState::Container, 1}; }

// Starts from libcbor's callbacks that do nothing and sets the ones that matter for structure.
// Items of indefinite length are refused, so the number of children is known as soon as a
// container's head is read.
const cbor_callbacks &scan_callbacks() {
  static const cbor_callbacks cb = [] {
    cbor_callbacks c = cbor_empty_callbacks;
    c.array_start = scan_array;
    c.map_start = scan_map;
    c.tag = scan_tag;
    c.indef_array_start = scan_bad;
    c.indef_map_start = scan_bad;
    c.byte_string_start = scan_bad;  // only indefinite strings arrive in pieces
    c.string_start = scan_bad;
    c.indef_break = scan_bad;
    return c;
  }();
  return cb;
}

struct CborFree {
  // cbor_decref also nulls the pointer it is given, which here is only the deleter's own copy.
  void operator()(cbor_item_t *i) const { cbor_decref(&i); }
};
using CborItem = std::unique_ptr<cbor_item_t, CborFree>;

// Decodes exactly the bytes of one well-formed item; nullptr otherwise, or when bytes are left over.
CborItem load_cbor(std::string_view bytes, bool whole = true) {
  // The scan has to come before cbor_load: it limits counts and nesting while nothing has been
  // allocated for them yet.
  auto n = cbor_item_length(bytes);
  if (!n || (whole && *n != bytes.size())) return nullptr;
  cbor_load_result r{};
  cbor_item_t *item = cbor_load(reinterpret_cast<cbor_data>(bytes.data()), *n, &r);
  // libcbor must agree with the scan on success and on the length. An item returned along with a
  // mismatch is still owned here, so it is released before leaving.
  if (!item || r.error.code != CBOR_ERR_NONE || r.read != *n) {
    if (item) cbor_decref(&item);
    return nullptr;
  }
  return CborItem(item);
}

// The copy is built from pointer and length, since CBOR strings are not null-terminated and may
// contain zero bytes.
std::optional<std::string> cbor_text(const cbor_item_t *i) {
  if (!cbor_isa_string(i) || !cbor_string_is_definite(i)) return std::nullopt;
  return std::string(reinterpret_cast<const char *>(cbor_string_handle(i)), cbor_string_length(i));
}

std::optional<std::string> cbor_bytes(const cbor_item_t *i) {
  if (!cbor_isa_bytestring(i) || !cbor_bytestring_is_definite(i)) return std::nullopt;
  return std::string(reinterpret_cast<const char *>(cbor_bytestring_handle(i)), cbor_bytestring_length(i));
}

// A CBOR integer within int64; nullopt for anything else.
std::optional<int64_t> cbor_int(const cbor_item_t *i) {
  if (cbor_isa_uint(i)) {
    uint64_t v = cbor_get_int(i);
    if (v > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(v);
  }
  if (cbor_isa_negint(i)) {
    uint64_t v = cbor_get_int(i);
    if (v > uint64_t(INT64_MAX)) return std::nullopt;
    // CBOR stores a negative number n as -1 - n, so a stored 6 means -7. The limit above keeps
    // this within range: INT64_MAX gives exactly INT64_MIN.
    return -1 - int64_t(v);
  }
  return std::nullopt;
}

// The value under a text key (`text`) or an integer key (`number`) of a map; nullptr when absent.
const cbor_item_t *map_get(const cbor_item_t *map, std::string_view text) {
  if (!cbor_isa_map(map)) return nullptr;
  cbor_pair *p = cbor_map_handle(map);
  for (std::size_t k = 0; k < cbor_map_size(map); ++k)
    if (auto t = cbor_text(p[k].key); t && *t == text) return p[k].value;
  return nullptr;
}
const cbor_item_t *map_get(const cbor_item_t *map, int64_t number) {
  if (!cbor_isa_map(map)) return nullptr;
  cbor_pair *p = cbor_map_handle(map);
  for (std::size_t k = 0; k < cbor_map_size(map); ++k)
    if (auto v = cbor_int(p[k].key); v && *v == number) return p[k].value;
  return nullptr;
}

// ---- COSE keys ----

enum class KeyKind { Ec, Rsa, RsaPss, Ed25519 };
// One signature algorithm with what is needed to build and use its key. `curve`, `group` and
// `coordinate` are zero or null where the kind of key has no use for them.
struct Algorithm {
  int alg;
  KeyKind kind;
  const char *digest;  // nullptr for EdDSA, which hashes by itself
  int curve;           // COSE curve for EC keys
  const char *group;   // OpenSSL group name for EC keys
  std::size_t coordinate;
};

// The single list of accepted algorithms: find_algorithm looks keys up in it and
// supported_algorithms reports it in this order. `coordinate` is the exact byte length of x and y,
// so P-521 has 66, as 521 bits need 66 bytes; for Ed25519 it is the length of the whole public
// key.
constexpr Algorithm kAlgorithms[] = {
    {-7, KeyKind::Ec, "SHA256", 1, "P-256", 32},
    {-35, KeyKind::Ec, "SHA384", 2, "P-384", 48},
    {-36, KeyKind::Ec, "SHA512", 3, "P-521", 66},
    {-257, KeyKind::Rsa, "SHA256", 0, nullptr, 0},
    {-258, KeyKind::Rsa, "SHA384", 0, nullptr, 0},
    {-259, KeyKind::Rsa, "SHA512", 0, nullptr, 0},
    {-37, KeyKind::RsaPss, "SHA256", 0, nullptr, 0},
    {-38, KeyKind::RsaPss, "SHA384", 0, nullptr, 0},
    {-39, KeyKind::RsaPss, "SHA512", 0, nullptr, 0},
    {-8, KeyKind::Ed25519, nullptr, 6, nullptr, 32},
};

// Takes the full int64 from the CBOR, so a large identifier is compared as it is and not cut down
// to an int that might match an entry.
const Algorithm *find_algorithm(int64_t alg) {
  for (const auto &a : kAlgorithms)
    if (a.alg == alg) return &a;
  return nullptr;
}

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds a public key from the collected parameters. The builder stays the caller's to free; the
// parameter array and context are freed here on every path, and OpenSSL's free functions accept
// null, so one cleanup serves success and failure.
Pkey pkey_from_params(const char *type, OSSL_PARAM_BLD *bld) {
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY *key = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key);
}

Pkey ec_key(const Algorithm &a, const std::string &x, const std::string &y) {
  // Exact lengths matter because x and y are joined without separators: a short x would shift the
  // border between them.
  if (x.size() != a.coordinate || y.size() != a.coordinate) return nullptr;
  // 0x04 marks an uncompressed point, x followed by y. For P-256 that makes 1 + 32 + 32 = 65
  // bytes.
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, a.group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  Pkey key = pkey_from_params("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  if (!key) return nullptr;
  // A point off the curve would let a crafted key leak nothing here, but it is no key either.
  EVP_PKEY_CTX *check = EVP_PKEY_CTX_new(key.get(), nullptr);
  bool on_curve = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  return on_curve ? std::move(key) : nullptr;
}

Pkey rsa_key(const std::string &n, const std::string &e) {
  // Eight bytes are ample for an exponent; the usual 65537 takes three. A very large one would
  // make each verification slow.
  if (n.empty() || e.empty() || e.size() > 8) return nullptr;
  BIGNUM *bn = BN_bin2bn(reinterpret_cast<const unsigned char *>(n.data()), int(n.size()), nullptr);
  BIGNUM *be = BN_bin2bn(reinterpret_cast<const unsigned char *>(e.data()), int(e.size()), nullptr);
  Pkey key;
  // Counts from the highest set bit, so leading zero bytes do not make a short modulus look long
  // enough.
  int bits = bn ? BN_num_bits(bn) : 0;
  if (bn && be && bits >= kMinRsaBits && bits <= kMaxRsaBits && BN_is_odd(be)) {
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1)
      key = pkey_from_params("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
  }
  // The numbers must live until pkey_from_params has turned the builder into parameters, because
  // the builder refers to them until then. BN_free accepts null, which covers a failed conversion
  // above.
  BN_free(bn);
  BN_free(be);
  return key;
}

// `alg` points into the static table and needs no freeing; `key` is owned.
struct CoseKey {
  const Algorithm *alg = nullptr;
  Pkey key;
};

// Reads the COSE map: label 1 is the key type, 3 the algorithm, and the negative labels depend on
// the key type. The algorithm picks the branch, and the key type and curve must then agree with
// it; -7, for example, needs key type 2 and curve 1. nullopt covers bad CBOR, unknown algorithms
// and keys OpenSSL does not take.
std::optional<CoseKey> parse_cose_key(std::string_view bytes) {
  CborItem item = load_cbor(bytes);
  if (!item || !cbor_isa_map(item.get())) return std::nullopt;
  const cbor_item_t *m = item.get();
  auto int_at = [m](int64_t k) -> std::optional<int64_t> {
    const cbor_item_t *v = map_get(m, k);
    return v ? cbor_int(v) : std::nullopt;
  };
  auto bytes_at = [m](int64_t k) -> std::optional<std::string> {
    const cbor_item_t *v = map_get(m, k);
    return v ? cbor_bytes(v) : std::nullopt;
  };
  auto kty = int_at(1), alg_id = int_at(3);
  if (!kty || !alg_id) return std::nullopt;
  const Algorithm *a = find_algorithm(*alg_id);
  if (!a) return std::nullopt;
  CoseKey out{a, nullptr};
  switch (a->kind) {
    case KeyKind::Ec: {
      auto crv = int_at(-1);
      auto x = bytes_at(-2), y = bytes_at(-3);
      if (*kty != 2 || !crv || *crv != a->curve || !x || !y) return std::nullopt;
      out.key = ec_key(*a, *x, *y);
      break;
    }
    case KeyKind::Rsa:
    case KeyKind::RsaPss: {
      // Label -1 holds the modulus here, whereas for the curve keys it holds the curve number, so
      // it has to be read inside the branch.
      auto n = bytes_at(-1), e = bytes_at(-2);
      if (*kty != 3 || !n || !e) return std::nullopt;
      out.key = rsa_key(*n, *e);
      break;
    }
    case KeyKind::Ed25519: {
      auto crv = int_at(-1);
      auto x = bytes_at(-2);
      if (*kty != 1 || !crv || *crv != a->curve || !x || x->size() != a->coordinate) return std::nullopt;
      // Ed25519 keys are raw bytes with no parameters to assemble, so they bypass
      // pkey_from_params.
      out.key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char *>(x->data()), x->size()));
      break;
    }
  }
  // Covers a failed build in any of the branches, so a returned CoseKey always has a usable
  // pointer.
  if (!out.key) return std::nullopt;
  return out;
}

// Verifies `signature` over `data`, hashing with the algorithm's digest. A wrong signature and an
// OpenSSL error both give false.
bool verify_with(EVP_PKEY *key, const Algorithm &a, std::string_view data, std::string_view signature) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  if (!md) return false;
  EVP_PKEY_CTX *pctx = nullptr;
  bool ok = EVP_DigestVerifyInit_ex(md, &pctx, a.digest, nullptr, nullptr, key, nullptr) == 1;
  // An RSA key verifies with PKCS #1 v1.5 padding unless told otherwise, so PSS is set between
  // init and verify. The salt must be as long as the digest, 32 bytes for SHA256.
  if (ok && a.kind == KeyKind::RsaPss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  // The one-shot call is needed for Ed25519, which OpenSSL does not verify in pieces.
  ok = ok && EVP_DigestVerify(md, reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// ---- client data and authenticator data ----

std::optional<Error> check_client_data(const Expectations &want, std::string_view json, const char *type) {
  // The depth is tested before parsing, so deeply nested text never reaches the parser.
  if (json.empty() || !json_depth_within(json, 8)) return malformed("client data is not JSON");
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
  // refuses.
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return malformed("client data is not a JSON object");
  auto text = [&j](const char *k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto got_type = text("type"), challenge = text("challenge"), origin = text("origin");
  if (!got_type || !challenge || !origin) return malformed("client data lacks type, challenge or origin");
  if (*got_type != type) return failed("client data type is " + *got_type);
  // The challenge travels as base64url and is compared as raw bytes. An empty expected challenge
  // is refused outright, because an empty one in the client data would otherwise match it.
  auto raw = base64_decode(*challenge, true);
  if (!raw || want.challenge.empty() || !equal_constant_time(*raw, want.challenge))
    return failed("client data challenge is not the issued one");
  // With no origin check set, every origin is refused.
  if (!want.origin_ok || !want.origin_ok(*origin)) return failed("origin " + *origin + " is not allowed");
  // This site never asks for passkeys from inside another site's frame.
  if (auto co = j.find("crossOrigin"); co != j.end() && co->is_boolean() && co->get<bool>())
    return failed("cross-origin ceremony");
  return std::nullopt;
}

// `rp_id_hash` and `public_key` are views into the bytes given to parse_auth_data, so those bytes
// must outlive this struct. The other fields are copies.
struct AuthData {
  std::string_view rp_id_hash;
  uint8_t flags = 0;
  uint32_t sign_count = 0;
  std::string aaguid;
  std::string credential_id;
  std::string_view public_key;
};

Result<AuthData> parse_auth_data(std::string_view d) {
  // The fixed part is 32 bytes of hash, 1 of flags and 4 of sign count.
  if (d.size() < 37) return malformed("authenticator data is shorter than 37 bytes");
  AuthData a;
  a.rp_id_hash = d.substr(0, 32);
  a.flags = uint8_t(d[32]);
  // The count is big-endian: 00 00 01 02 gives 258.
  for (int k = 33; k < 37; ++k) a.sign_count = (a.sign_count << 8) | uint8_t(d[k]);
  std::size_t at = 37;
  if (a.flags & kAttestedData) {
    // The 16-byte aaguid and the 2-byte id length must both be there before either is read.
    if (d.size() < at + 18) return malformed("attested credential data is cut short");
    a.aaguid = std::string(d.substr(at, 16));
    // Big-endian as well: 00 20 is an id of 32 bytes. The casts through uint8_t stop bytes from
    // 0x80 up from being sign-extended.
    std::size_t len = (std::size_t(uint8_t(d[at + 16])) << 8) | uint8_t(d[at + 17]);
    at += 18;
    if (len == 0 || len > kMaxCredentialIdBytes || d.size() < at + len) return malformed("bad credential id length");
    a.credential_id = std::string(d.substr(at, len));
    at += len;
    // The key has no length field of its own, so the CBOR scan finds where it ends. Extensions,
    // when flagged, start right after it.
    auto n = cbor_item_length(d.substr(at));
    if (!n) return malformed("credential public key is not CBOR");
    a.public_key = d.substr(at, *n);
    at += *n;
  }
  if (a.flags & kExtensions) {
    // Extensions are only stepped over; their contents are not used.
    auto n = cbor_item_length(d.substr(at));
    if (!n) return malformed("extensions are not CBOR");
    at += *n;
  }
  // Bytes that no flag accounts for are refused, so the flags must describe the whole input.
  if (at != d.size()) return malformed("authenticator data has bytes left over");
  return a;
}

// Checks what both ceremonies need. Whether attested data is present is left to
// verify_registration, since assertions do not require it.
std::optional<Error> check_flags(const Expectations &want, const AuthData &a) {
  if (!equal_constant_time(a.rp_id_hash, sha256(want.rp_id))) return failed("relying party id hash differs");
  if (!(a.flags & kUserPresent)) return failed("user not present");
  if (want.require_user_verification && !(a.flags & kUserVerified)) return failed("user not verified");
  // A credential that may not be backed up cannot have been, so this pair of flags contradicts
  // itself.
  if ((a.flags & kBackedUp) && !(a.flags & kBackupEligible)) return failed("backed up without backup eligibility");
  return std::nullopt;
}

// "packed" attestation: signed with the credential's own key (self attestation) or with the certificate's.
std::optional<Error> check_packed(const cbor_item_t *stmt, std::string_view signed_data, const CoseKey &credential) {
  const cbor_item_t *alg_item = map_get(stmt, "alg");
  const cbor_item_t *sig_item = map_get(stmt, "sig");
  if (!alg_item || !sig_item) return malformed("packed statement lacks alg or sig");
  std::optional<int64_t> alg = cbor_int(alg_item);
  std::optional<std::string> sig = cbor_bytes(sig_item);
  if (!alg || !sig) return malformed("packed statement's alg or sig has the wrong type");
  const int64_t alg_id = *alg;
  const cbor_item_t *x5c = map_get(stmt, "x5c");
  if (!x5c) {
    // The statement names its algorithm separately from the key; the two must agree before the
    // key's own algorithm is used.
    if (alg_id != credential.alg->alg) return failed("self attestation algorithm differs from the key's");
    if (!verify_with(credential.key.get(), *credential.alg, signed_data, *sig))
      return failed("self attestation signature does not verify");
    return std::nullopt;
  }
  // Attestation was not asked for, so the certificate is not judged; its signature must still hold.
  if (!cbor_isa_array(x5c) || cbor_array_size(x5c) == 0) return malformed("x5c is not a list of certificates");
  // Only the first certificate is read: the format puts the signing certificate first and any
  // issuers after it.
  auto der = cbor_bytes(cbor_array_handle(x5c)[0]);
  const Algorithm *a = find_algorithm(alg_id);
  if (!der || !a) return failed("attestation certificate or algorithm not usable");
  // d2i_X509 moves the pointer it is given past what it read, so it gets a spare one.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(der->data());
  X509 *cert = d2i_X509(nullptr, &p, long(der->size()));
  if (!cert) return malformed("attestation certificate is not DER");
  // The certificate's public key is borrowed from `cert`, so the certificate is freed only after
  // the signature has been checked.
  bool ok = verify_with(X509_get0_pubkey(cert), *a, signed_data, *sig);
  X509_free(cert);
  if (!ok) return failed("attestation signature does not verify");
  return std::nullopt;
}

}  // namespace

// Measures the item at the start of `bytes` without building it, and without recursion: `open`
// takes the place of the call stack. For 82 01 02, the head leaves [2] open, each number takes one
// off, and the answer is 3. Empty, truncated or too deeply nested input gives nullopt; bytes after
// the item are ignored, which lets parse_auth_data find where a part ends.
std::optional<std::size_t> cbor_item_length(std::string_view bytes, int max_depth) {
  std::vector<uint64_t> open;  // items still owed by each open container
  std::size_t at = 0;
  do {
    if (at >= bytes.size()) return std::nullopt;
    ScanState st;
    cbor_decoder_result r = cbor_stream_decode(reinterpret_cast<cbor_data>(bytes.data() + at), bytes.size() - at,
                                               &scan_callbacks(), &st);
    if (r.status != CBOR_DECODER_FINISHED || st.kind == ScanState::Bad || r.read == 0) return std::nullopt;
    at += r.read;
    // An item counts against its parent as soon as its head is read, before its own children. A
    // parent at 0 stays on the stack until those children are done, so the depth remains right.
    if (!open.empty()) --open.back();
    // Empty arrays and maps owe nothing and are treated like leaves; pushing them would add no
    // work, only depth.
    if (st.kind == ScanState::Container && st.children > 0) {
      // Every item takes at least one byte, so a count beyond the bytes left is a lie.
      if (st.children > bytes.size() - at || int(open.size()) >= max_depth) return std::nullopt;
      open.push_back(st.children);
    }
    while (!open.empty() && open.back() == 0) open.pop_back();
  } while (!open.empty());
  return at;
}

// Built on the first call from the table that verification uses, so the offered and accepted
// algorithms cannot drift apart. The reference stays valid for the life of the process.
const std::vector<int> &supported_algorithms() {
  static const std::vector<int> algs = [] {
    std::vector<int> v;
    for (const auto &a : kAlgorithms) v.push_back(a.alg);
    return v;
  }();
  return algs;
}

// Builds the whole key, not just its label 3, so a known algorithm with unusable key material also
// gives nullopt.
std::optional<int> cose_key_algorithm(std::string_view cose_key) {
  auto k = parse_cose_key(cose_key);
  if (!k) return std::nullopt;
  return k->alg->alg;
}

// Parses the key anew on each call, and gives false when the key cannot be read as well as when
// the signature is wrong.
bool verify_signature(std::string_view cose_key, std::string_view data, std::string_view signature) {
  auto k = parse_cose_key(cose_key);
  return k && verify_with(k->key.get(), *k->alg, data, signature);
}

// `a` holds views into `auth_bytes`, and the map items belong to `att`, so both locals must stay
// alive until the credential has been copied out.
Result<NewCredential> verify_registration(const Expectations &want, std::string_view client_data_json,
                                          std::string_view attestation_object) {
  if (auto e = check_client_data(want, client_data_json, "webauthn.create")) return *e;
  CborItem att = load_cbor(attestation_object);
  if (!att || !cbor_isa_map(att.get())) return malformed("attestation object is not a CBOR map");
  const cbor_item_t *fmt_item = map_get(att.get(), "fmt");
  const cbor_item_t *stmt = map_get(att.get(), "attStmt");
  const cbor_item_t *auth_item = map_get(att.get(), "authData");
  auto fmt = fmt_item ? cbor_text(fmt_item) : std::nullopt;
  auto auth_bytes = auth_item ? cbor_bytes(auth_item) : std::nullopt;
  // Each part may be missing or of the wrong type; testing all of them here lets the code below
  // use them without further checks.
  if (!fmt || !stmt || !cbor_isa_map(stmt) || !auth_bytes) return malformed("attestation object lacks its parts");
  auto parsed = parse_auth_data(*auth_bytes);
  if (auto *e = std::get_if<Error>(&parsed)) return *e;
  const AuthData &a = std::get<AuthData>(parsed);
  if (auto e = check_flags(want, a)) return *e;
  // Sets registration apart from an assertion: without this flag there is no key or credential id,
  // and both would be empty.
  if (!(a.flags & kAttestedData)) return failed("no attested credential data");
  auto key = parse_cose_key(a.public_key);
  if (!key) return failed("credential public key is not a supported COSE key");
  if (*fmt == "none") {
    // "none" promises no statement, so anything in the map contradicts the format.
    if (cbor_map_size(stmt) != 0) return malformed("\"none\" attestation with a statement");
  } else if (*fmt == "packed") {
    // The signature covers the authenticator data as received, followed by the hash of the client
    // data. Either one written out again from its parsed form could differ in a byte and fail.
    std::string signed_data = *auth_bytes + sha256(client_data_json);
    if (auto e = check_packed(stmt, signed_data, *key)) return *e;
  } else {
    return failed("attestation format " + *fmt + " is not accepted");
  }
  NewCredential c;
  c.credential_id = a.credential_id;
  // Copied out of the view, because `auth_bytes` ends with this call. The bytes stay in COSE form,
  // which verify_assertion parses again later.
  c.public_key = std::string(a.public_key);
  c.alg = key->alg->alg;
  c.sign_count = a.sign_count;
  c.aaguid = a.aaguid;
  c.backup_eligible = a.flags & kBackupEligible;
  c.backed_up = a.flags & kBackedUp;
  c.user_verified = a.flags & kUserVerified;
  return c;
}

// Confirms a sign-in with a stored credential. The caller must already have picked `stored` by
// credential id, since no id is compared here.
Result<Assertion> verify_assertion(const Expectations &want, const StoredCredential &stored,
                                   std::string_view client_data_json, std::string_view authenticator_data,
                                   std::string_view signature) {
  if (auto e = check_client_data(want, client_data_json, "webauthn.get")) return *e;
  auto parsed = parse_auth_data(authenticator_data);
  if (auto *e = std::get_if<Error>(&parsed)) return *e;
  const AuthData &a = std::get<AuthData>(parsed);
  if (auto e = check_flags(want, a)) return *e;
  // Eligibility is fixed when the credential is created, so a change is refused. The cast is
  // needed because the masked flag is 8, not 1. Whether it is currently backed up may change and
  // is only reported.
  if (bool(a.flags & kBackupEligible) != stored.backup_eligible) return failed("backup eligibility changed");
  if (signature.empty()) return malformed("no signature");
  std::string signed_data = std::string(authenticator_data) + sha256(client_data_json);
  if (!verify_signature(stored.public_key, signed_data, signature)) return failed("signature does not verify");
  // Tested after the signature, so that the count is known to come from the key's holder. Both at
  // zero means an authenticator without a counter and passes; otherwise the count must grow: after
  // 5, 6 passes, while 5 and 0 are refused.
  if ((a.sign_count != 0 || stored.sign_count != 0) && a.sign_count <= stored.sign_count)
    return failed("sign count did not grow: " + std::to_string(a.sign_count) + " after " +
                  std::to_string(stored.sign_count));
  return Assertion{a.sign_count, bool(a.flags & kBackedUp), bool(a.flags & kUserVerified)};
}

// Compares in hex, so table entries must be lower case without dashes, as hex_encode writes them.
// An aaguid not listed gets the general name. It is only a label: no check in this namespace
// depends on it.
std::string friendly_name_for(std::string_view aaguid) {
  struct Known {
    const char *hex;
    const char *name;
  };
  static constexpr Known kKnown[] = {
      {"ea567ebe0061818f3ac799847a58d667", "Google Password Manager"},
      {"adce000235bcc60a648b0b25f1f05503", "Chrome on Mac"},
      {"fbfc3007154e4ecc8c0b6e020557d7bd", "iCloud Keychain"},
      {"08987058cadc4b81b6e130de50dcbe96", "Windows Hello"},
      {"9ddd1817af5a4672a2b93e3dd95000a9", "Windows Hello"},
      {"6028b017b1d44c02b4b3afcdafc96bb2", "Windows Hello"},
      {"bac9a8bdea5f1aa0e563c44d6cfbf96a", "1Password"},
      {"d548826e79b4db40a3d811116f7e8349", "Bitwarden"},
  };
  std::string hex = hex_encode(aaguid);
  for (const auto &k : kKnown)
    if (hex == k.hex) return k.name;
  return "Passkey";
}

}  // namespace ardil::webauthn
