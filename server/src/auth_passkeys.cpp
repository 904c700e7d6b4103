// Passkeys under /auth/v1/passkeys: the WebAuthn options for registering one and for signing in with one,
// their verification (webauthn.cpp does the checking), and listing, renaming and deleting an account's
// passkeys. Challenges are stored, single use and short lived; sign-ins end in the same sessions as any other.
#include "auth_passkeys.hpp"

#include <iostream>

#include "auth_edge.hpp"
#include "store_passkeys.hpp"
#include "webauthn.hpp"

namespace ardil {

using namespace auth_detail;

namespace {

// Each ceremony takes two requests. An options handler stores a challenge and returns its id with
// the browser's options; the matching verify handler spends that challenge, then decodes the
// posted credential and hands it to the webauthn checks. issue_challenge and take_challenge join
// the two halves through the stored row, matched by kind and, for registration, by user id.
// Database work is kept in short scopes, so rows read before a check are read again in the write
// transaction that relies on them. Failures are thrown and answered by guarded(), which
// install_passkeys puts around the handlers.
constexpr const char *kRpName = "Ardil AI";
constexpr const char *kRegistration = "registration";
constexpr const char *kAuthentication = "authentication";
constexpr const char *kInvalidCredential = "Invalid credential response";
constexpr const char *kVerificationFailed = "Credential verification failed";

// Credential ids are stored and looked up in this text form, so registration and sign-in must both
// encode through here or a stored passkey would not be found.
std::string b64url(std::string_view bytes) { return base64_encode(bytes, true, false); }

// The precise reason goes to the log only. The client gets one of two fixed messages, depending on
// whether the input was malformed or failed a check.
[[noreturn]] void refuse(const webauthn::Error &e) {
  std::cerr << "auth: passkey refused: " << e.reason << "\n";
  fail(400, "webauthn_verification_failed",
       e.kind == webauthn::Refusal::Malformed ? kInvalidCredential : kVerificationFailed);
}

[[noreturn]] void too_many() { fail(422, "too_many_passkeys", "Maximum number of passkeys reached"); }
[[noreturn]] void passkey_not_found() { fail(404, "validation_failed", "Passkey not found"); }

// Registration and sign-in options draw on the same bucket, so requests for either one use up the
// budget of both.
void limit_options(App &app, const httplib::Request &req) {
  limit(app, req, "passkey-options", app.settings.rate_auth_per_5min, 300);
}

// A fresh challenge of `kind`, stored; answers {challenge_id, options, expires_at} around `options`.
Json issue_challenge(App &app, const char *kind, const std::optional<std::string> &user_id, Json options) {
  std::string challenge = b64url(random_bytes(limits::kPasskeyChallengeBytes));
  int64_t now = now_micros();
  // Widened before multiplying: in 32 bits the product would overflow above 2147 seconds.
  int64_t lifetime = int64_t(app.settings.passkey_challenge_seconds) * 1000000;
  ChallengeRow row{uuid_v4(), kind, user_id, challenge, now + lifetime};
  {
    auto tx = app.db->write();
    // Expired challenges are kept one more lifetime, so that a late answer hears "expired", not "unknown".
    insert_challenge(*tx, row, now - lifetime);
    // Counted after the insert, so exactly kMaxLiveChallenges are still accepted. Going over
    // throws before the commit below.
    if (count_challenges(*tx) > limits::kMaxLiveChallenges)
      fail(429, "over_request_rate_limit", "Request rate limit reached");
    tx.commit();
  }
  Json out;
  out["challenge_id"] = row.id;
  // Replaces the empty placeholder set by the options handlers, so the browser receives the same
  // text as the stored row.
  options["challenge"] = challenge;
  out["options"] = std::move(options);
  // Microseconds to whole seconds, rounded down: 1700000000900000 becomes 1700000000, so the
  // client is never told a later expiry than the stored one.
  out["expires_at"] = row.expires_at / 1000000;
  return out;
}

// Uses up the challenge: whatever follows, it never answers a second time.
ChallengeRow take_challenge(App &app, const std::string &id, const char *kind,
                            const std::optional<std::string> &user_id) {
  auto tx = app.db->write();
  auto row = find_challenge(*tx, id);
  // An unknown id, the wrong kind and another user's challenge all get the same answer, and none
  // of them reaches the delete, so a mismatched request does not use up the challenge. Sign-in
  // passes no user_id, which skips the owner comparison.
  if (!row || row->kind != kind || (user_id && row->user_id != user_id))
    fail(400, "webauthn_challenge_not_found", "Challenge not found or already used");
  // Deleted and committed before the expiry check, because a throw ahead of the commit would leave
  // the row unspent. An expired challenge is therefore used up too: the first late answer hears
  // "expired", a repeat hears "not found".
  delete_challenge(*tx, id);
  tx.commit();
  if (row->expires_at <= now_micros()) fail(400, "webauthn_challenge_expired", "Challenge has expired");
  return *row;
}

// The parts of a posted credential, base64url-decoded.
struct PostedCredential {
  // Raw bytes, not the base64url text that was posted; encode with b64url before comparing with a
  // stored credential_id.
  std::string raw_id;
  // Still undecoded JSON: each verify handler picks out the members its own ceremony needs.
  Json response;
  std::string client_data;
};

// With `required` false, an absent or null member gives "", but one that is present and not a
// string, or not decodable, still fails. A required member may decode to empty bytes, so callers
// that need content must check for it.
std::string decoded(const Json &obj, const char *key, bool required = true) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) fail(400, "webauthn_verification_failed", kInvalidCredential);
    return "";
  }
  if (!it->is_string()) fail(400, "webauthn_verification_failed", kInvalidCredential);
  auto bytes = base64_decode(it->get_ref<const std::string &>(), true);
  if (!bytes) fail(400, "webauthn_verification_failed", kInvalidCredential);
  return *bytes;
}

// challenge_id and credential: checked for presence before the challenge is spent.
std::pair<std::string, Json> verify_request(const httplib::Request &req) {
  Json body = parse_body(req);
  auto id = str(body, "challenge_id");
  if (!id || id->empty()) fail(400, "validation_failed", "challenge_id is required");
  if (!is_uuid(*id)) fail(400, "validation_failed", "challenge_id must be a valid UUID");
  auto cred = body.find("credential");
  if (cred == body.end() || cred->is_null()) fail(400, "validation_failed", "credential is required");
  // Only presence has been checked here. The shape is left to read_credential, which runs after
  // take_challenge, so a malformed credential costs the client its challenge.
  return {*id, *cred};
}

PostedCredential read_credential(const Json &cred) {
  if (!cred.is_object()) fail(400, "webauthn_verification_failed", kInvalidCredential);
  auto type = cred.find("type");
  if (type == cred.end() || *type != "public-key") fail(400, "webauthn_verification_failed", kInvalidCredential);
  PostedCredential p;
  std::string id = decoded(cred, "id");
  p.raw_id = decoded(cred, "rawId", false);
  // rawId may be left out, and id then stands in for it. When both are sent they are compared as
  // decoded bytes and must agree.
  if (p.raw_id.empty()) p.raw_id = id;
  if (p.raw_id != id || p.raw_id.empty()) fail(400, "webauthn_verification_failed", kInvalidCredential);
  auto r = cred.find("response");
  if (r == cred.end() || !r->is_object()) fail(400, "webauthn_verification_failed", kInvalidCredential);
  p.response = *r;
  p.client_data = decoded(p.response, "clientDataJSON");
  return p;
}

webauthn::Expectations expectations(App &app, const httplib::Request &req, const ChallengeRow &c) {
  webauthn::Expectations e;
  e.rp_id = app.settings.rp_id;
  e.challenge = base64_decode(c.challenge, true).value_or("");
  // Captures the request by reference, so the returned Expectations must not outlive the handler
  // call that built them.
  e.origin_ok = [&app, &req](const std::string &origin) { return origin_allowed(app, req, origin); };
  // The options ask for user verification as "preferred": an authenticator without it is not refused.
  e.require_user_verification = false;
  return e;
}

// Transports are optional hints, so unusable entries are dropped instead of failing the
// registration: ["usb", 7, "nfc"] gives ["usb","nfc"]. The limit applies to entries kept, not
// entries seen.
Json transports_of(const Json &response) {
  Json out = Json::array();
  auto t = response.find("transports");
  if (t == response.end() || !t->is_array()) return out;
  for (const auto &v : *t) {
    if (out.size() >= limits::kMaxTransports) break;
    if (v.is_string() && v.get_ref<const std::string &>().size() <= 32) out.push_back(v);
  }
  return out;
}

// An empty name and a missing last use are left out of the object rather than sent as null.
Json passkey_json(const PasskeyRow &p) {
  Json j;
  j["id"] = p.id;
  if (!p.friendly_name.empty()) j["friendly_name"] = p.friendly_name;
  j["created_at"] = format_time_z(p.created_at);
  if (p.last_used_at) j["last_used_at"] = format_time_z(*p.last_used_at);
  return j;
}

// ---- handlers ----

void registration_options(App &app, const httplib::Request &req, httplib::Response &res) {
  Caller caller = require_user(app, req);
  parse_body(req);
  limit_options(app, req);
  const User &u = caller.user;
  std::vector<PasskeyRow> existing;
  {
    auto db = app.db->read();
    existing = list_passkeys(*db, u.id);
  }
  // An early refusal, before the user is asked to touch an authenticator. It does not bind:
  // parallel registrations can all pass here, so registration_verify counts again in its write
  // transaction.
  if (int64_t(existing.size()) >= limits::kMaxPasskeysPerUser) too_many();
  std::string name = u.email && !u.email->empty() ? *u.email : u.phone.value_or("");
  std::string display = name;
  if (auto n = u.user_metadata.find("name"); n != u.user_metadata.end() && n->is_string() &&
                                             !n->get_ref<const std::string &>().empty())
    display = n->get<std::string>();
  Json o;
  o["rp"] = Json{{"name", kRpName}, {"id", app.settings.rp_id}};
  // The account id goes out as the WebAuthn user handle. It comes back as userHandle at sign-in,
  // where authentication_verify compares it with the passkey's owner.
  o["user"] = Json{{"name", name}, {"displayName", display}, {"id", b64url(u.id)}};
  o["challenge"] = "";
  Json params = Json::array();
  for (int alg : webauthn::supported_algorithms()) params.push_back(Json{{"type", "public-key"}, {"alg", alg}});
  o["pubKeyCredParams"] = params;
  // WebAuthn takes milliseconds: 300 seconds becomes 300000, the same span as the stored
  // challenge's lifetime.
  o["timeout"] = app.settings.passkey_challenge_seconds * 1000;
  if (!existing.empty()) {
    Json ex = Json::array();
    // credential_id is already stored as base64url, so it must not be encoded again. The list lets
    // an authenticator that holds one of these refuse to register twice.
    for (const auto &p : existing) ex.push_back(Json{{"type", "public-key"}, {"id", p.credential_id}});
    o["excludeCredentials"] = ex;
  }
  // A discoverable credential is required because the sign-in options carry no list of
  // credentials: the authenticator has to find the passkey by itself.
  o["authenticatorSelection"] = Json{{"residentKey", "required"}, {"userVerification", "preferred"}};
  o["attestation"] = "none";
  answer(res, issue_challenge(app, kRegistration, u.id, std::move(o)));
}

void registration_verify(App &app, const httplib::Request &req, httplib::Response &res) {
  Caller caller = require_user(app, req);
  limit_verify(app, req, caller.user.id);
  auto [challenge_id, cred] = verify_request(req);
  // Passing the caller's id means a challenge issued to one account cannot complete a registration
  // on another.
  ChallengeRow ch = take_challenge(app, challenge_id, kRegistration, caller.user.id);
  PostedCredential posted = read_credential(cred);
  std::string attestation = decoded(posted.response, "attestationObject");
  auto result = webauthn::verify_registration(expectations(app, req, ch), posted.client_data, attestation);
  if (auto *e = std::get_if<webauthn::Error>(&result)) refuse(*e);
  const auto &c = std::get<webauthn::NewCredential>(result);
  if (c.credential_id != posted.raw_id) refuse({webauthn::Refusal::Failed, "credential id differs from rawId"});
  PasskeyRow row;
  row.id = uuid_v4();
  row.user_id = caller.user.id;
  row.credential_id = b64url(c.credential_id);
  row.public_key = b64url(c.public_key);
  row.alg = c.alg;
  row.sign_count = c.sign_count;
  row.aaguid = hex_encode(c.aaguid);
  row.transports = json_text(transports_of(posted.response));
  row.backup_eligible = c.backup_eligible;
  row.backed_up = c.backed_up;
  row.friendly_name = webauthn::friendly_name_for(c.aaguid);
  row.created_at = now_micros_unique();
  {
    auto tx = app.db->write();
    // The lookup is by credential alone, so a passkey held by any account blocks the registration,
    // not just one of the caller's.
    if (find_passkey_by_credential(*tx, row.credential_id))
      fail(422, "webauthn_credential_exists", "This credential is already registered");
    // Counted before the insert, hence >=: with one place left the row goes in and fills the
    // limit.
    if (count_passkeys(*tx, row.user_id) >= limits::kMaxPasskeysPerUser) too_many();
    insert_passkey(*tx, row);
    tx.commit();
  }
  Json j;
  j["id"] = row.id;
  j["friendly_name"] = row.friendly_name;
  j["created_at"] = format_time_z(row.created_at);
  answer(res, j);
}

void authentication_options(App &app, const httplib::Request &req, httplib::Response &res) {
  parse_body(req);
  limit_options(app, req);
  Json o;
  o["challenge"] = "";
  o["timeout"] = app.settings.passkey_challenge_seconds * 1000;
  o["rpId"] = app.settings.rp_id;
  o["userVerification"] = "preferred";
  // No user id is stored: who is signing in is known only once the credential comes back.
  answer(res, issue_challenge(app, kAuthentication, std::nullopt, std::move(o)));
}

void authentication_verify(App &app, const httplib::Request &req, httplib::Response &res) {
  limit(app, req, "verify", app.settings.rate_verify_per_5min, 300);
  auto [challenge_id, cred] = verify_request(req);
  ChallengeRow ch = take_challenge(app, challenge_id, kAuthentication, std::nullopt);
  PostedCredential posted = read_credential(cred);
  std::string auth_data = decoded(posted.response, "authenticatorData");
  std::string signature = decoded(posted.response, "signature");
  std::string user_handle = decoded(posted.response, "userHandle", false);
  std::optional<PasskeyRow> key;
  std::optional<User> user;
  {
    auto db = app.db->read();
    key = find_passkey_by_credential(*db, b64url(posted.raw_id));
    if (key) user = find_user_by_id(*db, key->user_id);
  }
  // The credential must be the named account's own: another account's passkey proves nothing here.
  if (!key || !user || (!user_handle.empty() && user_handle != key->user_id))
    refuse({webauthn::Refusal::Failed, "no such credential for this user"});
  // The key was stored as base64url text and goes to the verifier as bytes.
  webauthn::StoredCredential stored{base64_decode(key->public_key, true).value_or(""), uint32_t(key->sign_count),
                                    key->backup_eligible};
  auto result = webauthn::verify_assertion(expectations(app, req, ch), stored, posted.client_data, auth_data, signature);
  if (auto *e = std::get_if<webauthn::Error>(&result)) refuse(*e);
  const auto &a = std::get<webauthn::Assertion>(result);
  // Account state is examined only after the signature has verified, so these answers reach only
  // someone holding the passkey. An absent or empty address needs no confirmation, but an account
  // with both e-mail and phone needs both confirmed.
  if (user->email && !user->email->empty() && !user->email_confirmed_at)
    fail(403, "email_not_confirmed", "Email not confirmed");
  if (user->phone && !user->phone->empty() && !user->phone_confirmed_at)
    fail(403, "phone_not_confirmed", "Phone not confirmed");
  if (user->banned_until && *user->banned_until > now_micros()) fail(403, "user_banned", "User is banned");
  // The earlier read ended before the signature check, so the passkey or the user may have been
  // deleted since. Both are fetched again here, and the session is opened from the fresh user.
  auto tx = app.db->write();
  auto fresh_key = find_passkey(*tx, key->id, key->user_id);
  auto fresh_user = find_user_by_id(*tx, key->user_id);
  if (!fresh_key || !fresh_user) refuse({webauthn::Refusal::Failed, "credential removed during sign-in"});
  // Two sign-ins racing with the same count: only the first may pass.
  if (a.sign_count != 0 && a.sign_count <= fresh_key->sign_count)
    refuse({webauthn::Refusal::Failed, "sign count did not grow"});
  // Storing the count in the transaction that compared it is what stops the second racer: with 7
  // stored and both sending 8, the first stores 8 and the second then finds 8 <= 8. A count of 0,
  // sent by authenticators that keep no counter, skips the comparison.
  record_passkey_use(*tx, key->id, a.sign_count, a.backed_up, now_micros());
  Json s = start_session(app, req, *tx, *fresh_user, "passkey");
  tx.commit();
  answer(res, s);
}

void list_route(App &app, const httplib::Request &req, httplib::Response &res) {
  Caller caller = require_user(app, req);
  auto db = app.db->read();
  Json out = Json::array();
  for (const auto &p : list_passkeys(*db, caller.user.id)) out.push_back(passkey_json(p));
  answer(res, out);
}

void rename_route(App &app, const httplib::Request &req, httplib::Response &res) {
  Caller caller = require_user(app, req);
  std::string id = req.matches[1];
  // A malformed id gets the same 404 as an unknown one and never reaches the database.
  if (!is_uuid(id)) passkey_not_found();
  Json body = parse_body(req);
  // A missing name and one of nothing but blanks both end up empty and fail the next check.
  std::string name = trim_text(str(body, "friendly_name").value_or(""));
  if (name.empty()) fail(400, "validation_failed", "friendly_name is required");
  if (name.size() > limits::kMaxPasskeyNameBytes)
    fail(400, "validation_failed",
         "friendly_name must be " + std::to_string(limits::kMaxPasskeyNameBytes) + " characters or less");
  auto tx = app.db->write();
  // The owner's id is part of the match, so another account's passkey looks the same as one that
  // does not exist.
  if (!rename_passkey(*tx, id, caller.user.id, name)) passkey_not_found();
  // Read back inside the same transaction, so the row just renamed is still there; the dereference
  // after the commit depends on that.
  auto row = find_passkey(*tx, id, caller.user.id);
  tx.commit();
  answer(res, passkey_json(*row));
}

void delete_route(App &app, const httplib::Request &req, httplib::Response &res) {
  Caller caller = require_user(app, req);
  std::string id = req.matches[1];
  if (!is_uuid(id)) passkey_not_found();
  auto tx = app.db->write();
  if (!delete_passkey(*tx, id, caller.user.id)) passkey_not_found();
  tx.commit();
  // A 204 carries no body, so the response is set directly instead of through answer().
  res.status = 204;
  res.set_header("X-Supabase-Api-Version", kApiVersion);
}

void disabled(App &, const httplib::Request &, httplib::Response &) {
  fail(404, "passkey_disabled", "Passkeys are disabled");
}

}  // namespace

void install_passkeys(httplib::Server &svr, App &app) {
  auto bounded = [](httplib::Server::Handler h) { return with_body(limits::kMaxAuthBody, std::move(h)); };
  if (!app.settings.passkeys_enabled) {
    // guarded() keeps its default key check here, so a request without a valid API key is refused
    // before it can learn that passkeys are off.
    auto off = guarded(app, disabled);
    // The trailing ".*" takes in the bare path and everything under it, so the individual routes
    // need no disabled variants.
    svr.Get("/auth/v1/passkeys.*", off);
    svr.Post("/auth/v1/passkeys.*", bounded(off));
    svr.Put("/auth/v1/passkeys.*", bounded(off));
    svr.Patch("/auth/v1/passkeys.*", bounded(off));
    svr.Delete("/auth/v1/passkeys.*", bounded(off));
    return;
  }
  svr.Post("/auth/v1/passkeys/registration/options", bounded(guarded(app, registration_options)));
  svr.Post("/auth/v1/passkeys/registration/verify", bounded(guarded(app, registration_verify)));
  svr.Post("/auth/v1/passkeys/authentication/options", bounded(guarded(app, authentication_options)));
  svr.Post("/auth/v1/passkeys/authentication/verify", bounded(guarded(app, authentication_verify)));
  svr.Get("/auth/v1/passkeys/?", guarded(app, list_route));
  // The group becomes req.matches[1], the id the rename and delete handlers read. It spans a
  // single path segment.
  svr.Patch("/auth/v1/passkeys/([^/]+)", bounded(guarded(app, rename_route)));
  svr.Delete("/auth/v1/passkeys/([^/]+)", bounded(guarded(app, delete_route)));
}

}  // namespace ardil
