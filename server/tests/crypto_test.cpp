// Token signing, webhook signatures, refresh-token derivation and password hashing.
#include <gtest/gtest.h>

#include "auth.hpp"
#include "crypto.hpp"
#include "hooks.hpp"

using namespace ardil;

TEST(Hmac, MatchesRfc4231) {
  // A published test vector ties the result to a value from outside this code, which a
  // sign-and-verify round trip could not do.
  std::string key(20, '\x0b');
  EXPECT_EQ(hex_encode(hmac_sha256(key, "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(Jwt, SignedTokensVerifyAndCarryTheirClaims) {
  std::string secret(32, 's');
  Json claims = {{"sub", "u1"}, {"role", "authenticated"}, {"exp", 2000}};
  std::string token = jwt_sign(claims, secret);
  // The third argument is the current time, passed in so that expiry can be tested without a
  // clock: 1000 lies before the exp of 2000.
  auto r = jwt_verify(token, secret, 1000);
  ASSERT_TRUE(r.claims);
  EXPECT_EQ((*r.claims)["sub"], "u1");
  // The header segment is compared as text, so a change in its field order or spacing would fail
  // here.
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
}

TEST(Jwt, RefusesEveryTamperedForm) {
  std::string secret(32, 's');
  std::string token = jwt_sign(Json{{"sub", "u1"}, {"role", "authenticated"}, {"exp", 2000}}, secret);
  // The two dots split the token into header, payload and signature; the cases below cut and
  // rejoin it at these positions.
  auto d1 = token.find('.'), d2 = token.rfind('.');
  std::string payload_other = base64_encode(R"({"sub":"u2","role":"authenticated","exp":2000})", true, false);
  std::string none_header = base64_encode(R"({"alg":"none","typ":"JWT"})", true, false);
  // Each case names the exact failure, which also pins the order of checks: a "none" header is
  // refused for its algorithm whether the signature is empty or the old one. The expired case uses
  // now = 2000, equal to exp, so a token is already dead in the second it names.
  struct {
    const char *name;
    std::string token;
    int64_t now;
    JwtFailure failure;
  } cases[] = {
      {"other secret", jwt_sign(Json{{"sub", "u1"}}, std::string(32, 't')), 1000, JwtFailure::Signature},
      {"changed payload", token.substr(0, d1 + 1) + payload_other + token.substr(d2), 1000, JwtFailure::Signature},
      {"alg none, no signature", none_header + "." + token.substr(d1 + 1, d2 - d1 - 1) + ".", 1000, JwtFailure::Algorithm},
      {"alg none, old signature", none_header + token.substr(d1), 1000, JwtFailure::Algorithm},
      {"expired", token, 2000, JwtFailure::Expired},
      {"two parts", token.substr(0, d2), 1000, JwtFailure::Parts},
      {"garbage", "a.b.c", 1000, JwtFailure::Decode},
      {"empty", "", 1000, JwtFailure::Parts},
  };
  for (const auto &c : cases) {
    auto r = jwt_verify(c.token, secret, c.now);
    EXPECT_FALSE(r.claims) << c.name;
    // The casts make a mismatch print as two numbers.
    EXPECT_EQ(int(r.failure), int(c.failure)) << c.name;
  }
}

TEST(Webhook, SignsAsTheStandardWebhooksScheme) {
  // The scheme's published example.
  EXPECT_EQ(webhook_signature("v1,whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330,
                              R"({"test": 2432232314})"),
            "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
  // Secrets separated by "|" each give a signature, joined by a comma and a space. Both entries
  // hold the same key, once without the "v1," prefix, and the signatures are equal, so the prefix
  // is no part of the key.
  EXPECT_EQ(webhook_signature("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw|v1,whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",
                              "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, R"({"test": 2432232314})"),
            "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=, v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
  // With no secret the result is an empty string, not a signature made with an empty key.
  EXPECT_EQ(webhook_signature("", "id", 1, "{}"), "");
}

TEST(RefreshToken, DependsOnSecretAndNonce) {
  std::string a = refresh_token_text("secret-one", "nonce");
  // The same secret and nonce must give the same text again, so nothing random may enter the
  // derivation.
  EXPECT_EQ(a, refresh_token_text("secret-one", "nonce"));
  EXPECT_NE(a, refresh_token_text("secret-two", "nonce"));
  EXPECT_NE(a, refresh_token_text("secret-one", "nonce2"));
  EXPECT_EQ(a.size(), 32u);
}

TEST(Password, Argon2idHashesVerifyOnlyTheirPassword) {
  crypto_init();
  std::string h = password_hash("clave-segura-123");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(h.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(password_verify(h, "clave-segura-123"));
  EXPECT_FALSE(password_verify(h, "clave-segura-124"));
  EXPECT_NE(h, password_hash("clave-segura-123"));  // salted
}

TEST(Phone, NormalisesToE164Digits) {
  // The plus sign is optional and spaces are dropped. A number starting with 0 is refused, and so
  // is one of 16 digits, since E.164 allows at most 15.
  struct {
    const char *in;
    std::optional<std::string> out;
  } cases[] = {{"+34600111222", "34600111222"}, {"+34 600 111 222", "34600111222"}, {"34600111222", "34600111222"},
               {"+0600111222", std::nullopt},   {"+34-600", std::nullopt},          {"+1234567890123456", std::nullopt},
               {"", std::nullopt},              {"+", std::nullopt}};
  for (const auto &c : cases) EXPECT_EQ(normalize_phone(c.in), c.out) << c.in;
}

TEST(Fragment, SortsParametersByName) {
  Json s = {{"access_token", "a.b.c"}, {"token_type", "bearer"}, {"expires_in", 3600}, {"expires_at", 10}, {"refresh_token", "r"}};
  // The type comes from the second argument, and the empty "sb" is added although the session has
  // no such field. Both are sorted in among the session's own parameters.
  EXPECT_EQ(session_fragment(s, "signup"),
            "access_token=a.b.c&expires_at=10&expires_in=3600&refresh_token=r&sb=&token_type=bearer&type=signup");
}
