// Passkey ceremonies checked on real keys and real CBOR: registrations and sign-ins that must pass, every
// lie a client can tell refused with its kind of error, and malformed CBOR refused without a crash.
#include <gtest/gtest.h>

#include "webauthn.hpp"
#include "webauthn_fixture.hpp"

using namespace ardil;
using namespace ardil::test;
using webauthn::Refusal;

namespace {

// Runs the registration and sign-in checks on bytes made by the fixture. Registration and SignIn
// start out with values that pass, and build their messages when verify is called, so a test
// changes fields first and verifies afterwards. Tables pair one change with the kind of refusal it
// must cause: Failed for a readable message whose claim is false, Malformed for data of the wrong
// shape. The last tests feed damaged CBOR and look up authenticator names.
const std::string kOrigin = "http://localhost:8787";
const std::string kRp = "localhost";

// The relying party's side of a ceremony. It leaves require_user_verification at its default, so a
// test that wants the stricter rule sets it on the returned object.
webauthn::Expectations expect(const std::string &challenge) {
  webauthn::Expectations e;
  e.rp_id = kRp;
  e.challenge = challenge;
  e.origin_ok = [](const std::string &o) { return o == kOrigin; };
  return e;
}

// One registration as a browser would post it; every part can be changed before it is checked.
struct Registration {
  // The initialisers run for each object, so every Registration has its own key, challenge and
  // credential id unless a test replaces them.
  Key key = es256_key();
  std::string challenge = random_bytes(32);
  std::string credential_id = random_bytes(16);
  std::string type = "webauthn.create", origin = kOrigin, rp = kRp;
  uint8_t flags = kUP | kUV | kAT;
  std::string fmt = "none";
  bool tamper = false;

  std::string client() const { return client_data(type, challenge, origin); }
  // The attested data is appended whatever the flags say. Clearing kAT therefore leaves bytes that
  // no flag announces, which the table of lies below expects to be Malformed.
  std::string auth() const { return auth_data(rp, flags, 0, attested_data(credential_id, key.cose)); }
  std::string object() const {
    // Built once, so the signature covers the very bytes that go into the object.
    std::string a = auth();
    cbor_item_t *stmt = cbor_new_definite_map(0);
    if (fmt == "packed") {
      // The empty map serves the other formats. It is released here because the pointer is about
      // to be overwritten.
      cbor_decref(&stmt);
      // Self attestation: the credential's own key signs the authenticator data followed by the
      // SHA-256 of the client data.
      std::string sig = key.sign(a + sha256(client()));
      stmt = cmap({{ctext("alg"), cint(key.alg)}, {ctext("sig"), cbytes(tamper ? flip_last(sig) : sig)}});
    }
    return attestation(fmt, stmt, a);
  }
  // Expects the object's own challenge, so a test of a foreign challenge has to call
  // verify_registration itself.
  webauthn::Result<webauthn::NewCredential> verify() const {
    return webauthn::verify_registration(expect(challenge), client(), object());
  }
};

// One sign-in with a registered key.
struct SignIn {
  Key key;
  webauthn::StoredCredential stored;
  std::string challenge = random_bytes(32);
  std::string type = "webauthn.get", origin = kOrigin, rp = kRp;
  uint8_t flags = kUP | kUV;
  uint32_t count = 1;
  bool tamper = false;

  // The stored credential is copied from key, not from k, which has been moved from by then. This
  // relies on key being declared before stored. The counter starts at 0 and the credential is not
  // backup eligible.
  explicit SignIn(Key k) : key(std::move(k)), stored{key.cose, 0, false} {}
  // The message carries the object's own challenge while the check expects the argument; passing a
  // different one plays a replay. Tampering happens after signing, so the rest of the message
  // stays consistent.
  webauthn::Result<webauthn::Assertion> verify(const std::string &expected_challenge) const {
    std::string c = client_data(type, challenge, origin);
    std::string a = auth_data(rp, flags, count);
    std::string sig = key.sign(a + sha256(c));
    return webauthn::verify_assertion(expect(expected_challenge), stored, c, a, tamper ? flip_last(sig) : sig);
  }
  webauthn::Result<webauthn::Assertion> verify() const { return verify(challenge); }
};

// The ASSERT leaves just this helper, so a caller's loop goes on to its next case. The trace adds
// the case name to a failure, which would otherwise point at these shared lines.
template <class T>
void expect_refused(const webauthn::Result<T> &r, Refusal kind, const char *name) {
  SCOPED_TRACE(name);
  ASSERT_TRUE(std::holds_alternative<webauthn::Error>(r)) << "accepted";
  EXPECT_EQ(std::get<webauthn::Error>(r).kind, kind) << std::get<webauthn::Error>(r).reason;
}

}  // namespace

TEST(WebauthnRegistration, NoneAndPackedSelfAttestationWithEs256AndRs256) {
  struct {
    const char *name;
    Key key;
    const char *fmt;
  } cases[] = {{"ES256 none", es256_key(), "none"},
               {"ES256 packed", es256_key(), "packed"},
               {"RS256 none", rs256_key(), "none"},
               {"RS256 packed", rs256_key(), "packed"}};
  // Each key goes through both ceremonies: it registers, then signs in with the same key, so the
  // COSE bytes are tested as a stored credential too.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Registration r;
    r.key = c.key;
    r.fmt = c.fmt;
    // Eligible for backup but not backed up, so the two results below must differ and a mix-up of
    // the bits would show.
    r.flags |= kBE;
    auto result = r.verify();
    // The text after << is evaluated only when the assertion fails, and then the result does hold
    // an Error, so std::get does not throw.
    ASSERT_TRUE(std::holds_alternative<webauthn::NewCredential>(result)) << std::get<webauthn::Error>(result).reason;
    const auto &cred = std::get<webauthn::NewCredential>(result);
    EXPECT_EQ(cred.credential_id, r.credential_id);
    EXPECT_EQ(cred.public_key, c.key.cose);
    EXPECT_EQ(cred.alg, c.key.alg);
    EXPECT_TRUE(cred.backup_eligible);
    EXPECT_FALSE(cred.backed_up);
    EXPECT_EQ(cred.aaguid, std::string(16, '\x11'));

    SignIn s(c.key);
    // Eligibility has to match what was registered. Without this line, the kBE flag set next would
    // be refused as a change.
    s.stored.backup_eligible = true;
    s.flags |= kBE;
    auto a = s.verify();
    ASSERT_TRUE(std::holds_alternative<webauthn::Assertion>(a)) << std::get<webauthn::Error>(a).reason;
    EXPECT_EQ(std::get<webauthn::Assertion>(a).sign_count, 1u);
  }
}

TEST(WebauthnRegistration, EveryLieIsRefused) {
  struct {
    const char *name;
    // A plain function pointer is enough, as the lambdas capture nothing and work on the object
    // passed in.
    void (*lie)(Registration &);
    Refusal kind;
  } cases[] = {
      {"wrong origin", [](Registration &r) { r.origin = "https://evil.example"; }, Refusal::Failed},
      {"wrong relying party id", [](Registration &r) { r.rp = "evil.example"; }, Refusal::Failed},
      {"sign-in type", [](Registration &r) { r.type = "webauthn.get"; }, Refusal::Failed},
      {"user not present", [](Registration &r) { r.flags = kUV | kAT; }, Refusal::Failed},
      {"no attested credential", [](Registration &r) { r.flags = kUP | kUV; }, Refusal::Malformed},
      {"backed up, not eligible", [](Registration &r) { r.flags |= kBS; }, Refusal::Failed},
      {"tampered self attestation", [](Registration &r) { r.fmt = "packed"; r.tamper = true; }, Refusal::Failed},
      {"unknown format", [](Registration &r) { r.fmt = "fido-u2f"; }, Refusal::Failed},
  };
  for (auto &c : cases) {
    // A fresh object for each row, so one lie cannot cause the refusal expected of another.
    Registration r;
    c.lie(r);
    expect_refused(r.verify(), c.kind, c.name);
  }
  // Another ceremony's challenge.
  Registration r;
  // Everything in the message is consistent; it just answers a challenge other than the expected
  // one.
  expect_refused(webauthn::verify_registration(expect(random_bytes(32)), r.client(), r.object()), Refusal::Failed,
                 "replayed challenge");
}

TEST(WebauthnRegistration, NoneWithAStatementOrAForeignKeyIsRefused) {
  Registration r;
  std::string a = r.auth();
  // The format "none" must come with an empty statement, so a single entry makes the object
  // Malformed.
  std::string with_stmt = attestation("none", cmap({{ctext("sig"), cbytes("x")}}), a);
  expect_refused(webauthn::verify_registration(expect(r.challenge), r.client(), with_stmt), Refusal::Malformed,
                 "none with a statement");
  // Self attestation that names another algorithm than the key's.
  Registration p;
  p.fmt = "packed";
  std::string auth = p.auth();
  // The signature is genuine and made with the ES256 key, which leaves the algorithm number, -257
  // against the key's -7, as the one thing wrong.
  std::string sig = p.key.sign(auth + sha256(p.client()));
  std::string wrong_alg = attestation("packed", cmap({{ctext("alg"), cint(-257)}, {ctext("sig"), cbytes(sig)}}), auth);
  expect_refused(webauthn::verify_registration(expect(p.challenge), p.client(), wrong_alg), Refusal::Failed,
                 "packed with another algorithm");
}

TEST(WebauthnAssertion, EveryLieIsRefused) {
  Key key = es256_key();
  // The three counter rows fix the rule from a stored value of 7: 3, 7 and 0 are all refused, so
  // the new count must be greater. The two eligibility rows show that the flag may change in
  // neither direction.
  struct {
    const char *name;
    void (*lie)(SignIn &);
    Refusal kind;
  } cases[] = {
      {"tampered signature", [](SignIn &s) { s.tamper = true; }, Refusal::Failed},
      {"wrong origin", [](SignIn &s) { s.origin = "http://localhost:9999"; }, Refusal::Failed},
      {"wrong relying party id", [](SignIn &s) { s.rp = "evil.example"; }, Refusal::Failed},
      {"registration type", [](SignIn &s) { s.type = "webauthn.create"; }, Refusal::Failed},
      {"user not present", [](SignIn &s) { s.flags = kUV; }, Refusal::Failed},
      {"counter going backwards", [](SignIn &s) { s.stored.sign_count = 7; s.count = 3; }, Refusal::Failed},
      {"counter standing still", [](SignIn &s) { s.stored.sign_count = 7; s.count = 7; }, Refusal::Failed},
      {"counter reset to zero", [](SignIn &s) { s.stored.sign_count = 7; s.count = 0; }, Refusal::Failed},
      {"backup eligibility appears", [](SignIn &s) { s.flags |= kBE; }, Refusal::Failed},
      {"backup eligibility vanishes", [](SignIn &s) { s.stored.backup_eligible = true; }, Refusal::Failed},
      {"another key", [](SignIn &s) { s.stored.public_key = es256_key().cose; }, Refusal::Failed},
  };
  for (auto &c : cases) {
    // Copies the shared key, so the rows need no new key pair, and starts again from a stored
    // count of 0 against a sent count of 1.
    SignIn s(key);
    c.lie(s);
    expect_refused(s.verify(), c.kind, c.name);
  }
  SignIn s(key);
  expect_refused(s.verify(random_bytes(32)), Refusal::Failed, "replayed challenge");
  // Authenticators without a counter send 0 every time; that is no clone.
  SignIn zero(key);
  // Stored 0 and sent 0 is the exception to the rule that the counter must grow.
  zero.count = 0;
  EXPECT_TRUE(std::holds_alternative<webauthn::Assertion>(zero.verify()));
  // User verification is only demanded when the relying party asks for it.
  SignIn no_uv(key);
  no_uv.flags = kUP;
  EXPECT_TRUE(std::holds_alternative<webauthn::Assertion>(no_uv.verify()));
  auto strict = expect(no_uv.challenge);
  strict.require_user_verification = true;
  // Assembled by hand because SignIn::verify uses the default expectations. The content matches
  // what no_uv has just passed with, so the stricter demand is the sole cause of the refusal.
  std::string c = client_data("webauthn.get", no_uv.challenge, kOrigin), a = auth_data(kRp, kUP, 1);
  expect_refused(webauthn::verify_assertion(strict, no_uv.stored, c, a, key.sign(a + sha256(c))), Refusal::Failed,
                 "user not verified");
}

TEST(WebauthnCbor, MalformedInputIsRefusedWithoutACrash) {
  Registration r;
  std::string good = r.object();
  // Just a nine-byte head: 9b announces an array whose count is in the next eight bytes. Code that
  // reserved space for the announced count would run out of memory here.
  std::string huge_array = "\x9b\xff\xff\xff\xff\xff\xff\xff\xff";     // array of 2^64-1 items
  std::string huge_map = std::string("\xba\x7f\xff\xff\xff", 5);        // map of 2^31-1 pairs
  // The literal is split because a hex escape takes in all hex digits that follow; joined, the
  // "ab" would become part of the last \xff. Those two bytes are all the content there is.
  std::string huge_bytes = "\x5b\x7f\xff\xff\xff\xff\xff\xff\xff" "ab";  // byte string of 2^63-1 bytes
  std::string deep(2000, '\x81');                                     // arrays nested 2000 deep
  // The final integer 0 completes the innermost array, so the item is well formed and its depth is
  // the reason to refuse it. Appending a char matters, as the literal "\x00" would add nothing.
  deep += '\x00';
  // The rows go from the outer object inwards. Cutting authData to 40 bytes leaves the 37-byte
  // head and 3 bytes of the AAGUID. The credential id row announces ff ff, 65535 bytes, with none
  // following. The key row 5b ff ends inside its own length field.
  struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + std::string(1, '\0')},
      {"not a map", "\x83\x01\x02\x03"},
      {"fmt is a number", serialize(cmap({{ctext("fmt"), cint(1)}, {ctext("attStmt"), cbor_new_definite_map(0)},
                                          {ctext("authData"), cbytes(r.auth())}}))},
      {"authData is text", serialize(cmap({{ctext("fmt"), ctext("none")}, {ctext("attStmt"), cbor_new_definite_map(0)},
                                           {ctext("authData"), ctext("abc")}}))},
      {"attStmt is a list", serialize(cmap({{ctext("fmt"), ctext("none")}, {ctext("attStmt"), cbor_new_definite_array(0)},
                                            {ctext("authData"), cbytes(r.auth())}}))},
      {"huge array", huge_array},
      {"huge map", huge_map},
      {"huge byte string", huge_bytes},
      {"deep nesting", deep},
      {"indefinite map", "\xbf\x63\x66\x6d\x74\x64none\xff"},
      {"authData cut short", attestation("none", cbor_new_definite_map(0), r.auth().substr(0, 40))},
      {"credential id longer than the data",
       attestation("none", cbor_new_definite_map(0), auth_data(kRp, kUP | kAT, 0, std::string(16, '\0') + "\xff\xff"))},
      {"public key not CBOR",
       attestation("none", cbor_new_definite_map(0), auth_data(kRp, kUP | kAT, 0, attested_data("id", "\x5b\xff")))},
      {"public key of an unknown algorithm",
       attestation("none", cbor_new_definite_map(0),
                   auth_data(kRp, kUP | kAT, 0,
                             attested_data("id", serialize(cmap({{cint(1), cint(2)}, {cint(3), cint(-999)}})))))},
  };
  for (auto &c : cases) {
    auto result = webauthn::verify_registration(expect(r.challenge), r.client(), c.bytes);
    SCOPED_TRACE(c.name);
    // Any kind of refusal will do here; what counts is that an Error comes back.
    ASSERT_TRUE(std::holds_alternative<webauthn::Error>(result)) << "accepted";
  }
  EXPECT_FALSE(webauthn::cbor_item_length(huge_array));
  EXPECT_FALSE(webauthn::cbor_item_length(huge_map));
  EXPECT_FALSE(webauthn::cbor_item_length(huge_bytes));
  EXPECT_FALSE(webauthn::cbor_item_length(deep));
  // Measures the first item and ignores what follows it, which is what finding the end of a key
  // inside longer data takes.
  EXPECT_EQ(webauthn::cbor_item_length(good + "tail"), good.size());

  // Client data and authenticator data that are not what they claim.
  SignIn s(r.key);
  std::string a = auth_data(kRp, kUP, 1);
  // Empty text, an array in place of an object, a type that is not a string, and 300 unclosed
  // brackets. The signature "sig" is useless as well, yet Malformed is expected, so the form has
  // to be judged before the signature.
  for (std::string cd : {std::string(""), std::string("[]"), std::string("{\"type\":1}"), std::string(300, '[')}) {
    auto res = webauthn::verify_assertion(expect(s.challenge), s.stored, cd, a, "sig");
    expect_refused(res, Refusal::Malformed, cd.substr(0, 10).c_str());
  }
  std::string cd = client_data("webauthn.get", s.challenge, kOrigin);
  // 36 bytes, one less than the fixed head of hash, flags and counter.
  expect_refused(webauthn::verify_assertion(expect(s.challenge), s.stored, cd, a.substr(0, 36), "sig"),
                 Refusal::Malformed, "authenticator data short");
  // One byte too many: the flags announce no attested data, so nothing may follow the 37 bytes.
  expect_refused(webauthn::verify_assertion(expect(s.challenge), s.stored, cd, a + "x", "sig"), Refusal::Malformed,
                 "authenticator data with leftovers");
  // Here the message itself is well formed, so an unreadable signature counts as a failed check,
  // not as Malformed.
  expect_refused(webauthn::verify_assertion(expect(s.challenge), s.stored, cd, a, "not DER"), Refusal::Failed,
                 "signature not DER");
}

TEST(WebauthnCbor, EveryCutAndEveryChangedByteIsRefused) {
  // Self attestation signs the authenticator data, so no change to the object can pass unnoticed.
  Registration r;
  r.fmt = "packed";
  // Built once and kept, because ES256 signatures differ from call to call and the loops need one
  // fixed object to damage.
  const std::string good = r.object(), client = r.client();
  const auto want = expect(r.challenge);
  // Stops before the full length, where the object would be whole and accepted; n = 0 is the empty
  // input.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto res = webauthn::verify_registration(want, client, good.substr(0, n));
    ASSERT_TRUE(std::holds_alternative<webauthn::Error>(res)) << "cut at " << n;
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Values that change the structure most: small integers, heads with an eight-byte length (1b,
    // 5b, 9b), the start of an indefinite map (bf) and the break byte (ff).
    for (unsigned char b : {0x00, 0x01, 0x1b, 0x5b, 0x9b, 0xbf, 0xff}) {
      std::string m = good;
      m[i] = char(b);
      // The byte already had this value, so m is the valid object and would be accepted.
      if (m == good) continue;
      auto res = webauthn::verify_registration(want, client, m);
      ASSERT_TRUE(std::holds_alternative<webauthn::Error>(res)) << "byte " << i << " set to " << int(b);
    }
  }
}

TEST(WebauthnNames, KnownAuthenticatorsByAaguid) {
  std::string gpm = "\xea\x9b\x8d\x66\x4d\x01\x1d\x21\x3c\xe4\xb6\xb4\x8c\xb5\x75\xd4";
  EXPECT_EQ(webauthn::friendly_name_for(gpm), "Google Password Manager");
  // Sixteen zero bytes get a general name. The count is given explicitly because a literal would
  // end at its first zero byte.
  EXPECT_EQ(webauthn::friendly_name_for(std::string(16, '\0')), "Passkey");
}
