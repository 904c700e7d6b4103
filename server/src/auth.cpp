// Auth endpoints. Every failure leaves through AuthFail, answered in one place in the hosted service's
// error shape ({"code","message"} with the API version header).
#include "auth.hpp"

#include <algorithm>
#include <iostream>
#include <map>

#include "app.hpp"
#include "auth_phone.hpp"
#include "auth_shared.hpp"
#include "crypto.hpp"
#include "hooks.hpp"
#include "store.hpp"

namespace ardil {

namespace auth_detail {
using limits::kAccessTokenSeconds;
using limits::kMaxPasswordBytes;
using limits::kMinPasswordLength;
constexpr const char *kApiVersion = "2024-01-01";

[[noreturn]] void fail(int status, std::string code, std::string message) {
  throw AuthFail{status, std::move(code), std::move(message)};
}

void answer_error(httplib::Response &res, const AuthFail &f) {
  Json j;
  j["code"] = f.code;
  j["error_code"] = f.code;
  j["message"] = f.message;
  for (auto it = f.extra.begin(); it != f.extra.end(); ++it) j[it.key()] = it.value();
  res.set_header("X-Supabase-Api-Version", kApiVersion);
  res.set_header("x-sb-error-code", f.code);
  send_json(res, f.status, json_text(j));
}

void answer(httplib::Response &res, const Json &body, int status = 200) {
  res.set_header("X-Supabase-Api-Version", kApiVersion);
  send_json(res, status, json_text(body));
}

Json parse_body(const httplib::Request &req) {
  if (req.body.size() > limits::kMaxAuthBody) fail(413, "request_too_large", "Request body is too large");
  if (req.body.empty()) return Json::object();
  if (!json_depth_within(req.body, kMaxJsonDepth))
    fail(400, "bad_json", "Could not parse request body as JSON: nested too deeply");
  Json j;
  try {
    j = Json::parse(req.body);
  } catch (const std::exception &e) {
    fail(400, "bad_json", std::string("Could not parse request body as JSON: ") + e.what());
  }
  if (!j.is_object()) fail(400, "bad_json", "Could not parse request body as JSON: expected an object");
  return j;
}

// A member that must be a string when present; null counts as absent.
std::optional<std::string> str(const Json &body, const char *key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    fail(400, "bad_json", std::string("Could not parse request body as JSON: ") + key + " must be a string");
  return it->get<std::string>();
}

void limit(App &app, const httplib::Request &req, const char *bucket, int per_window, int window_seconds) {
  if (!app.limiter.allow(bucket, client_address(req), per_window, window_seconds))
    fail(429, "over_request_rate_limit", "Request rate limit reached");
}

// The verification budget, per client address and per address or number whose code is tried, so that
// neither many clients on one address nor one client on many addresses can search the code space.
void limit_verify(App &app, const httplib::Request &req, const std::string &target) {
  limit(app, req, "verify", app.settings.rate_verify_per_5min, 300);
  if (!target.empty() && !app.limiter.allow("verify-target", target, app.settings.rate_verify_per_5min, 300))
    fail(429, "over_request_rate_limit", "Request rate limit reached");
}

// The stored form of a code and the token of its link: keyed with the server's secret, so that neither
// the database nor a guessed address and code gives a usable link.
std::string code_hash(const App &app, const std::string &target, const std::string &code) {
  return hex_encode(hmac_sha256(app.keys.jwt_secret, "one-time-code:" + target + ":" + code));
}

const std::string &min_password_message() {
  static const std::string m = "Password should be at least " + std::to_string(kMinPasswordLength) + " characters.";
  return m;
}

void check_password(const std::string &pw) {
  if (pw.size() > kMaxPasswordBytes)
    fail(400, "validation_failed",
         "Password cannot be longer than " + std::to_string(kMaxPasswordBytes) + " characters");
  if (pw.size() < kMinPasswordLength) {
    AuthFail f{422, "weak_password", min_password_message()};
    f.extra["weak_password"] = Json{{"reasons", Json::array({"length"})}};
    throw f;
  }
}

std::string resend_wait_message(const App &app, int64_t sent_at_micros) {
  int64_t left = (sent_at_micros + int64_t(app.settings.code_resend_seconds) * 1000000 - now_micros()) / 1000000;
  if (left < 0) left = 0;
  return "For security purposes, you can only request this after " + std::to_string(left) + " seconds.";
}

bool within_resend_window(const App &app, const std::optional<int64_t> &sent_at) {
  return sent_at && now_micros() - *sent_at <= int64_t(app.settings.code_resend_seconds) * 1000000;
}

Identity make_identity(const User &u, const std::string &provider, int64_t now) {
  Identity i;
  i.id = uuid_v4();
  i.provider_id = u.id;
  i.user_id = u.id;
  i.provider = provider;
  i.identity_data = Json::object();
  for (auto it = u.user_metadata.begin(); it != u.user_metadata.end(); ++it) i.identity_data[it.key()] = it.value();
  if (provider == "email" && u.email) i.identity_data["email"] = *u.email;
  if (provider == "phone" && u.phone) i.identity_data["phone"] = *u.phone;
  i.identity_data["email_verified"] = false;
  i.identity_data["phone_verified"] = false;
  i.identity_data["sub"] = u.id;
  if (provider == "email") i.email = u.email;
  i.created_at = now;
  i.updated_at = now;
  return i;
}

// ---- sessions ---------------------------------------------------------------------------------------

std::string new_refresh(App &app, Conn &c, const std::string &session_id, std::optional<int64_t> parent,
                        RefreshRow *out = nullptr) {
  std::string nonce = random_alnum(24);
  std::string token = refresh_token_text(app.keys.jwt_secret, nonce);
  auto row = insert_refresh(c, session_id, parent, nonce, hex_encode(sha256(token)));
  if (out) *out = row;
  return token;
}

Json session_json(App &app, const httplib::Request &req, const User &u, const SessionRow &s,
                  const std::string &refresh_token) {
  int64_t iat = now_seconds();
  int64_t exp = iat + kAccessTokenSeconds;
  Json claims;
  claims["iss"] = site_origin(app, req) + "/auth/v1";
  claims["sub"] = u.id;
  claims["aud"] = "authenticated";
  claims["exp"] = exp;
  claims["iat"] = iat;
  claims["email"] = u.email.value_or("");
  claims["phone"] = u.phone.value_or("");
  claims["app_metadata"] = u.app_metadata;
  claims["user_metadata"] = u.user_metadata;
  claims["role"] = "authenticated";
  claims["aal"] = "aal1";
  claims["amr"] = Json::array({Json{{"method", s.amr_method}, {"timestamp", s.amr_at}}});
  claims["session_id"] = s.id;
  claims["is_anonymous"] = false;
  Json j;
  j["access_token"] = jwt_sign(claims, app.keys.jwt_secret);
  j["token_type"] = "bearer";
  j["expires_in"] = kAccessTokenSeconds;
  j["expires_at"] = exp;
  j["refresh_token"] = refresh_token;
  j["user"] = user_json(u);
  return j;
}

// Opens a new auth session for `u` inside the caller's write transaction.
Json start_session(App &app, const httplib::Request &req, Conn &c, User &u, const std::string &amr) {
  int64_t now = now_micros();
  u.last_sign_in_at = now;
  u.updated_at = now;
  for (auto &i : u.identities) {
    bool used = (amr == "password" || amr == "otp") &&
                ((i.provider == "email" && u.email) || (i.provider == "phone" && u.phone));
    if (used) i.last_sign_in_at = now;
  }
  update_user(c, u);
  SessionRow s = insert_session(c, u.id, amr);
  std::string rt = new_refresh(app, c, s.id, std::nullopt);
  return session_json(app, req, u, s, rt);
}

struct Caller {
  User user;
  SessionRow session;
};

std::string bearer(const httplib::Request &req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && to_lower(h.substr(0, 7)) == "bearer ") return trim_text(h.substr(7));
  return "";
}

Caller require_user(App &app, const httplib::Request &req) {
  std::string token = bearer(req);
  if (token.empty()) fail(401, "no_authorization", "This endpoint requires a valid Bearer token");
  auto v = jwt_verify(token, app.keys.jwt_secret, now_seconds());
  if (!v.claims) {
    const char *reason = "token is malformed";
    switch (v.failure) {
      case JwtFailure::Expired: reason = "token has invalid claims: token is expired"; break;
      case JwtFailure::Signature: reason = "token signature is invalid: signature is invalid"; break;
      case JwtFailure::Algorithm: reason = "token is unverifiable: signing method is not allowed"; break;
      default: break;
    }
    fail(403, "bad_jwt", std::string("invalid JWT: unable to parse or verify signature, ") + reason);
  }
  const Json &cl = *v.claims;
  auto sub = cl.find("sub");
  if (sub == cl.end() || !sub->is_string() || sub->get<std::string>().empty())
    fail(403, "bad_jwt", "invalid claim: missing sub claim");
  auto sid = cl.find("session_id");
  auto db = app.db->read();
  std::optional<SessionRow> session;
  if (sid != cl.end() && sid->is_string()) session = find_session(*db, sid->get<std::string>());
  if (!session || session->user_id != sub->get<std::string>())
    fail(403, "session_not_found", "Session from session_id claim in JWT does not exist");
  auto user = find_user_by_id(*db, sub->get<std::string>());
  if (!user) fail(403, "user_not_found", "User from sub claim in JWT does not exist");
  return {std::move(*user), std::move(*session)};
}

// ---- codes ------------------------------------------------------------------------------------------

std::string verify_link(App &app, const httplib::Request &req, const std::string &token_hash,
                        const std::string &type, const std::string &redirect_to) {
  return site_origin(app, req) + "/auth/v1/verify?token=" + token_hash + "&type=" + type +
         "&redirect_to=" + form_encode(redirect_to);
}

// Stores a fresh e-mail code, hands it to the hook (or outbox) and, on failure, puts the previous code back.
void send_email_code(App &app, const httplib::Request &req, User &u, const std::string &kind,
                     const std::string &to, const std::string &redirect_to) {
  std::string code = random_digits(limits::kCodeDigits);
  std::string hash = code_hash(app, to, code);
  std::optional<OneTimeCode> previous;
  {
    auto tx = app.db->write();
    previous = get_code(*tx, u.id, kind);
    put_code(*tx, OneTimeCode{u.id, kind, to, hash, redirect_to, now_micros()});
    tx.commit();
  }
  EmailCode mail{kind, to, code, hash, redirect_to, site_origin(app, req),
                 verify_link(app, req, hash, kind, redirect_to)};
  HookOutcome r = deliver_email(app, req, user_json(u), mail);
  if (!r.ok()) {
    auto tx = app.db->write();
    if (previous) put_code(*tx, *previous);
    else delete_code(*tx, u.id, kind);
    tx.commit();
    fail(r.status, r.code, r.message);
  }
}

void mark_sent(App &app, User &u, bool email_change) {
  auto tx = app.db->write();
  auto fresh = find_user_by_id(*tx, u.id);
  if (!fresh) return;
  int64_t now = now_micros();
  if (email_change) {
    fresh->new_email = u.new_email;
    fresh->email_change_sent_at = now;
  } else {
    fresh->confirmation_sent_at = now;
  }
  fresh->updated_at = now;
  update_user(*tx, *fresh);
  tx.commit();
  u = *fresh;
}

// Applies a verified code to the account (inside the caller's transaction).
void apply_code(Conn &c, User &u, const OneTimeCode &code) {
  int64_t now = now_micros();
  if (code.kind == "signup") {
    // Whoever signed in before the owner proved the mailbox was not the owner: those sessions end.
    if (!u.email_confirmed_at) delete_sessions_of(c, u.id, std::nullopt);
    if (!u.email_confirmed_at) u.email_confirmed_at = now;
    u.user_metadata["email_verified"] = true;
    for (auto &i : u.identities)
      if (i.provider == "email") {
        i.identity_data["email_verified"] = true;
        i.updated_at = now;
      }
  } else if (code.kind == "email_change") {
    u.email = code.target;
    u.new_email.reset();
    u.email_change_sent_at.reset();
    if (!u.email_confirmed_at) u.email_confirmed_at = now;
    bool has_email_identity = false;
    for (auto &i : u.identities)
      if (i.provider == "email") {
        has_email_identity = true;
        i.email = code.target;
        i.identity_data["email"] = code.target;
        i.identity_data["email_verified"] = true;
        i.updated_at = now;
      }
    if (!has_email_identity) {
      Identity i = make_identity(u, "email", now);
      i.identity_data["email_verified"] = true;
      u.identities.push_back(i);
    }
    set_profile_email(c, u.id, code.target);
  } else if (code.kind == "sms") {
    if (!u.phone_confirmed_at) u.phone_confirmed_at = now;
  }
  refresh_providers(u);
  u.updated_at = now;
  update_user(c, u);
  clear_codes(c, u.id);
}

int64_t code_lifetime(const App &app, const std::string &kind) {
  return int64_t(kind == "sms" ? app.settings.sms_otp_ttl_seconds : app.settings.email_otp_ttl_seconds) * 1000000;
}

[[noreturn]] void code_invalid() { fail(403, "otp_expired", "Token has expired or is invalid"); }

// ---- handlers ---------------------------------------------------------------------------------------

void signup(App &app, const httplib::Request &req, httplib::Response &res) {
  Json body = parse_body(req);
  auto email_in = str(body, "email");
  auto phone_in = str(body, "phone");
  std::string password = str(body, "password").value_or("");
  Json data = body.contains("data") && body["data"].is_object() ? body["data"] : Json::object();
  limit(app, req, "auth", app.settings.rate_auth_per_5min, 300);
  if (!email_in || email_in->empty()) {
    if (phone_in && !phone_in->empty())
      fail(422, "phone_provider_disabled", "Phone signups with a password are not offered");
    // Neither address nor number is how signInAnonymously() asks for an anonymous user.
    fail(422, "anonymous_provider_disabled", "Anonymous sign-ins are disabled");
  }
  if (password.empty()) fail(400, "validation_failed", "Signup requires a valid password");
  std::string email = to_lower(trim_text(*email_in));
  if (!valid_email(email)) fail(400, "validation_failed", "Unable to validate email address: invalid format");
  check_password(password);
  std::string redirect_to = allowed_redirect(app, req, query_param(req, "redirect_to"));

  std::optional<User> existing;
  {
    auto db = app.db->read();
    existing = find_user_by_email(*db, email);
  }
  if (existing && (existing->email_confirmed_at || !app.settings.confirm_email)) {
    if (!app.settings.confirm_email) fail(422, "user_already_exists", "User already registered");
    // Confirmed address: answer like a fresh sign-up that sends nothing, so that the answer does not
    // tell who has an account; the caller sees the empty identities list.
    (void)password_hash(password);
    int64_t now = now_micros();
    User fake;
    fake.id = uuid_v4();
    fake.email = email;
    fake.confirmation_sent_at = now;
    fake.app_metadata = Json{{"provider", "email"}, {"providers", Json::array({"email"})}};
    fake.user_metadata = data;
    fake.created_at = fake.updated_at = now;
    Json j = user_json(fake);
    j["role"] = "";
    answer(res, j);
    return;
  }
  if (existing) {
    // The newest sign-up's password replaces the stored one: whoever registered the address first gains
    // nothing when its owner signs up and confirms the mailbox.
    std::string hash = password_hash(password);
    {
      auto tx = app.db->write();
      auto fresh = find_user_by_id(*tx, existing->id);
      if (fresh && !fresh->email_confirmed_at) {
        fresh->password_hash = hash;
        fresh->updated_at = now_micros();
        update_user(*tx, *fresh);
        tx.commit();
        existing = fresh;
      }
    }
    if (within_resend_window(app, existing->confirmation_sent_at))
      fail(429, "over_email_send_rate_limit", resend_wait_message(app, *existing->confirmation_sent_at));
    send_email_code(app, req, *existing, "signup", email, redirect_to);
    mark_sent(app, *existing, false);
    answer(res, user_json(*existing));
    return;
  }

  std::string hash = password_hash(password);
  int64_t now = now_micros();
  User u;
  u.id = uuid_v4();
  u.email = email;
  u.password_hash = hash;
  u.user_metadata = data;
  u.created_at = u.updated_at = now;
  u.identities.push_back(make_identity(u, "email", now));
  refresh_providers(u);
  if (!app.settings.confirm_email) {
    u.email_confirmed_at = now;
    u.user_metadata["email_verified"] = true;
    u.identities[0].identity_data["email_verified"] = true;
  }
  {
    auto tx = app.db->write();
    if (find_user_by_email(*tx, email)) fail(429, "over_email_send_rate_limit", resend_wait_message(app, now_micros()));
    insert_user(*tx, u);
    insert_profile(*tx, u, now_micros_unique());
    if (!app.settings.confirm_email) {
      Json s = start_session(app, req, *tx, u, "password");
      tx.commit();
      answer(res, s);
      return;
    }
    tx.commit();
  }
  try {
    send_email_code(app, req, u, "signup", email, redirect_to);
  } catch (const AuthFail &) {
    // The account never became usable: remove it, so that a new attempt starts clean.
    auto tx = app.db->write();
    delete_user(*tx, u.id);
    tx.commit();
    throw;
  }
  mark_sent(app, u, false);
  answer(res, user_json(u));
}

void password_grant(App &app, const httplib::Request &req, httplib::Response &res) {
  Json body = parse_body(req);
  auto email_in = str(body, "email");
  auto phone_in = str(body, "phone");
  std::string password = str(body, "password").value_or("");
  if ((!email_in || email_in->empty()) && (!phone_in || phone_in->empty()))
    fail(400, "validation_failed", "missing email or phone");
  limit(app, req, "auth", app.settings.rate_auth_per_5min, 300);
  std::optional<User> u;
  bool by_email = email_in && !email_in->empty();
  {
    auto db = app.db->read();
    if (by_email) {
      u = find_user_by_email(*db, to_lower(trim_text(*email_in)));
    } else if (auto p = normalize_phone(*phone_in)) {
      u = find_user_by_phone(*db, *p);
    }
  }
  // The same work whether or not the account exists, so that timing does not reveal it.
  static const std::string dummy = password_hash("ardil-dummy-password");
  if (!u || !u->password_hash) {
    password_verify(dummy, password);
    fail(400, "invalid_credentials", "Invalid login credentials");
  }
  if (u->banned_until && *u->banned_until > now_micros()) fail(400, "user_banned", "User is banned");
  if (!password_verify(*u->password_hash, password)) fail(400, "invalid_credentials", "Invalid login credentials");
  if (by_email && !u->email_confirmed_at) fail(400, "email_not_confirmed", "Email not confirmed");
  if (!by_email && !u->phone_confirmed_at) fail(400, "phone_not_confirmed", "Phone not confirmed");
  auto tx = app.db->write();
  auto fresh = find_user_by_id(*tx, u->id);
  if (!fresh) fail(400, "invalid_credentials", "Invalid login credentials");
  Json s = start_session(app, req, *tx, *fresh, "password");
  tx.commit();
  if (password.size() < kMinPasswordLength)
    s["weak_password"] = Json{{"message", min_password_message()},
                              {"reasons", Json::array({"length"})}};
  answer(res, s);
}

void refresh_grant(App &app, const httplib::Request &req, httplib::Response &res) {
  Json body = parse_body(req);
  std::string token = str(body, "refresh_token").value_or("");
  if (token.empty()) {
    res.set_header("X-Supabase-Api-Version", kApiVersion);
    send_json(res, 400, R"({"error":"invalid_request","error_description":"refresh_token required"})");
    return;
  }
  limit(app, req, "refresh", app.settings.rate_refresh_per_5min, 300);
  std::string hash = hex_encode(sha256(token));
  auto tx = app.db->write();
  auto row = find_refresh_by_hash(*tx, hash);
  if (!row) fail(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  auto session = find_session(*tx, row->session_id);
  if (!session) fail(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  auto user = find_user_by_id(*tx, session->user_id);
  if (!user) fail(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  std::string next;
  if (row->revoked) {
    auto active = active_refresh(*tx, session->id);
    bool parent_of_active = active && active->parent_id && *active->parent_id == row->id;
    bool recent =
        row->revoked_at && now_micros() - *row->revoked_at <= int64_t(app.settings.refresh_reuse_seconds) * 1000000;
    if (!active || !(parent_of_active || recent)) {
      // A token used again long after it was replaced: someone else may hold it. End the whole session.
      delete_session(*tx, session->id);
      tx.commit();
      fail(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    next = refresh_token_text(app.keys.jwt_secret, active->nonce);
  } else {
    revoke_refresh(*tx, row->id);
    next = new_refresh(app, *tx, session->id, row->id);
  }
  touch_session(*tx, session->id);
  Json out = session_json(app, req, *user, *session, next);
  tx.commit();
  answer(res, out);
}

void verify_post(App &app, const httplib::Request &req, httplib::Response &res) {
  Json body = parse_body(req);
  std::string type = str(body, "type").value_or("");
  std::string token = trim_text(str(body, "token").value_or(""));
  auto email_in = str(body, "email");
  auto phone_in = str(body, "phone");
  auto token_hash = str(body, "token_hash");
  bool has_email = email_in && !email_in->empty();
  bool has_phone = phone_in && !phone_in->empty();
  std::optional<std::string> phone = has_phone ? normalize_phone(*phone_in) : std::nullopt;
  std::string target = has_email ? to_lower(trim_text(*email_in)) : phone.value_or("");
  limit_verify(app, req, target);
  static const std::map<std::string, std::string> kinds = {
      {"signup", "signup"}, {"email", "signup"}, {"magiclink", "signup"}, {"email_change", "email_change"},
      {"sms", "sms"}, {"phone_change", "sms"}};
  auto kind_it = kinds.find(type);
  if (kind_it == kinds.end()) fail(400, "validation_failed", "Unsupported verification type");
  const std::string &kind = kind_it->second;

  auto tx = app.db->write();
  std::optional<User> u;
  std::optional<OneTimeCode> code;
  if (token_hash && !token_hash->empty() && !has_email && !has_phone) {
    code = find_code_by_hash(*tx, *token_hash);
    if (!code || code->kind != kind) code_invalid();
    u = find_user_by_id(*tx, code->user_id);
  } else {
    if (token.empty() || has_email == has_phone)
      fail(400, "validation_failed", "Only an email address or phone number should be provided on verify");
    if (has_email) {
      if (kind == "sms") code_invalid();
      u = kind == "email_change" ? find_user_by_new_email(*tx, target) : find_user_by_email(*tx, target);
      if (!u && kind == "email_change") u = find_user_by_email(*tx, target);
    } else {
      if (!phone) fail(400, "validation_failed", "Invalid phone number format (E.164 required)");
      if (kind != "sms") code_invalid();
      u = find_user_by_phone(*tx, target);
    }
    if (!u) code_invalid();
    code = get_code(*tx, u->id, kind);
    if (!code) code_invalid();
    if (!equal_constant_time(code->token_hash, code_hash(app, code->target, token))) {
      // Tries are counted per code, whatever the request rate: a code dies after its last wrong try.
      if (count_wrong_attempt(*tx, u->id, kind) >= limits::kMaxCodeAttempts) delete_code(*tx, u->id, kind);
      tx.commit();
      code_invalid();
    }
  }
  if (!u || now_micros() - code->sent_at > code_lifetime(app, kind)) code_invalid();
  apply_code(*tx, *u, *code);
  Json s = start_session(app, req, *tx, *u, "otp");
  tx.commit();
  answer(res, s);
}

void verify_get(App &app, const httplib::Request &req, httplib::Response &res) {
  std::string type = query_param(req, "type");
  std::string token = query_param(req, "token");
  std::string requested = query_param(req, "redirect_to");
  std::string kind = type == "email_change" ? "email_change" : "signup";
  std::optional<OneTimeCode> code;
  Json session;
  std::string error, error_code = "otp_expired";
  try {
    limit_verify(app, req, "");
  } catch (const AuthFail &f) {
    error = "Too many attempts, try again later";
    error_code = f.code;
  }
  if (error.empty()) try {
    auto tx = app.db->write();
    if (token.empty() || (type != "signup" && type != "email_change" && type != "email" && type != "magiclink"))
      code_invalid();
    code = find_code_by_hash(*tx, token);
    if (!code || code->kind != kind || now_micros() - code->sent_at > code_lifetime(app, kind)) code_invalid();
    auto u = find_user_by_id(*tx, code->user_id);
    if (!u) code_invalid();
    apply_code(*tx, *u, *code);
    session = start_session(app, req, *tx, *u, "otp");
    tx.commit();
  } catch (const AuthFail &) {
    error = "Email link is invalid or has expired";
  }
  std::string target = requested.empty() && code && code->redirect_to ? *code->redirect_to : requested;
  target = allowed_redirect(app, req, target);
  auto hash_at = target.find('#');
  if (hash_at != std::string::npos) target.resize(hash_at);
  if (!error.empty()) {
    target += "#error=access_denied&error_code=" + error_code + "&error_description=" + form_encode(error) + "&sb=";
  } else {
    target += "#" + session_fragment(session, type);
  }
  res.status = 303;
  res.set_header("Location", target);
}

void get_user(App &app, const httplib::Request &req, httplib::Response &res) {
  answer(res, user_json(require_user(app, req).user));
}

void put_user(App &app, const httplib::Request &req, httplib::Response &res) {
  Caller caller = require_user(app, req);
  Json body = parse_body(req);
  limit(app, req, "verify", app.settings.rate_verify_per_5min, 300);
  auto password = str(body, "password");
  auto email_in = str(body, "email");
  User &u = caller.user;
  std::optional<std::string> new_hash;
  if (password) {
    check_password(*password);
    if (u.password_hash && password_verify(*u.password_hash, *password))
      fail(422, "same_password", "New password should be different from the old password.");
    new_hash = password_hash(*password);
  }
  std::optional<std::string> new_email;
  if (email_in) {
    std::string e = to_lower(trim_text(*email_in));
    if (!valid_email(e)) fail(400, "validation_failed", "Unable to validate email address: invalid format");
    if (!u.email || e != *u.email) new_email = e;
  }
  {
    auto tx = app.db->write();
    auto fresh = find_user_by_id(*tx, u.id);
    if (!fresh) fail(403, "user_not_found", "User from sub claim in JWT does not exist");
    u = *fresh;
    if (new_email) {
      auto other = find_user_by_email(*tx, *new_email);
      if (other && other->id != u.id)
        fail(422, "email_exists", "A user with this email address has already been registered");
      if (within_resend_window(app, u.email_change_sent_at))
        fail(429, "over_email_send_rate_limit", resend_wait_message(app, *u.email_change_sent_at));
    }
    if (body.contains("data") && body["data"].is_object()) {
      for (auto it = body["data"].begin(); it != body["data"].end(); ++it) {
        if (it.value().is_null()) u.user_metadata.erase(it.key());
        else u.user_metadata[it.key()] = it.value();
      }
    }
    if (new_hash) u.password_hash = new_hash;
    u.updated_at = now_micros();
    update_user(*tx, u);
    // A new password ends every other session: whoever knew the old one is signed out everywhere.
    if (new_hash) delete_sessions_of(*tx, u.id, caller.session.id);
    tx.commit();
  }
  if (new_email) {
    std::string redirect_to = allowed_redirect(app, req, query_param(req, "redirect_to"));
    u.new_email = new_email;
    send_email_code(app, req, u, "email_change", *new_email, redirect_to);
    mark_sent(app, u, true);
  }
  answer(res, user_json(u));
}

void logout(App &app, const httplib::Request &req, httplib::Response &res) {
  std::string scope = query_param(req, "scope");
  if (scope.empty()) scope = "global";
  if (scope != "global" && scope != "local" && scope != "others")
    fail(400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
  Caller caller = require_user(app, req);
  auto tx = app.db->write();
  if (scope == "local") delete_session(*tx, caller.session.id);
  else delete_sessions_of(*tx, caller.user.id, scope == "others" ? std::optional(caller.session.id) : std::nullopt);
  tx.commit();
  res.status = 204;
  res.set_header("X-Supabase-Api-Version", kApiVersion);
}

void resend(App &app, const httplib::Request &req, httplib::Response &res) {
  Json body = parse_body(req);
  std::string type = str(body, "type").value_or("");
  if (type != "signup" && type != "email_change" && type != "sms" && type != "phone_change")
    fail(400, "validation_failed", "Missing one of these types: signup, email_change, sms, phone_change");
  limit(app, req, "otp", app.settings.rate_otp_per_hour, 3600);
  std::string redirect_to = allowed_redirect(app, req, query_param(req, "redirect_to"));
  if (type == "sms" || type == "phone_change") {
    phone_resend(app, req, body);
    answer(res, Json::object());
    return;
  }
  std::string email = to_lower(trim_text(str(body, "email").value_or("")));
  if (!valid_email(email)) fail(400, "validation_failed", "Unable to validate email address: invalid format");
  std::optional<User> u;
  {
    auto db = app.db->read();
    u = find_user_by_email(*db, email);
    if (!u && type == "email_change") u = find_user_by_new_email(*db, email);
  }
  if (type == "signup" && u && !u->email_confirmed_at) {
    if (within_resend_window(app, u->confirmation_sent_at))
      fail(429, "over_email_send_rate_limit", resend_wait_message(app, *u->confirmation_sent_at));
    auto previous = [&] {
      auto db = app.db->read();
      return get_code(*db, u->id, "signup");
    }();
    send_email_code(app, req, *u, "signup", email,
                    query_param(req, "redirect_to").empty() && previous && previous->redirect_to
                        ? *previous->redirect_to
                        : redirect_to);
    mark_sent(app, *u, false);
  } else if (type == "email_change" && u && u->new_email) {
    if (within_resend_window(app, u->email_change_sent_at))
      fail(429, "over_email_send_rate_limit", resend_wait_message(app, *u->email_change_sent_at));
    send_email_code(app, req, *u, "email_change", *u->new_email, redirect_to);
    mark_sent(app, *u, true);
  }
  answer(res, Json::object());
}

void settings(App &app, const httplib::Request &, httplib::Response &res) {
  Json ext;
  for (const char *p : {"anonymous_users", "apple", "azure", "bitbucket", "discord", "facebook", "figma", "fly",
                        "github", "gitlab", "google", "keycloak", "kakao", "linkedin", "linkedin_oidc", "notion",
                        "spotify", "slack", "slack_oidc", "workos", "twitch", "twitter", "zoom"})
    ext[p] = false;
  ext["email"] = true;
  ext["phone"] = app.settings.phone_enabled;
  Json j;
  j["external"] = ext;
  j["disable_signup"] = false;
  j["mailer_autoconfirm"] = !app.settings.confirm_email;
  j["phone_autoconfirm"] = false;
  j["sms_provider"] = app.settings.sms_hook_url.empty() ? "" : "hook";
  j["saml_enabled"] = false;
  j["passkey_enabled"] = false;
  answer(res, j);
}

// Browser navigations (no API version header): the legacy error shape.
void provider_not_enabled(httplib::Response &res) {
  send_json(res, 400,
            R"({"code":400,"error_code":"validation_failed","msg":"Unsupported provider: provider is not enabled"})");
}

using Handler = void (*)(App &, const httplib::Request &, httplib::Response &);

httplib::Server::Handler guarded(App &app, Handler h, bool needs_key = true) {
  return [&app, h, needs_key](const httplib::Request &req, httplib::Response &res) {
    if (needs_key && !check_api_key(app, req, res)) return;
    try {
      h(app, req, res);
    } catch (const AuthFail &f) {
      answer_error(res, f);
    } catch (const DbError &e) {
      std::cerr << "auth: database error: " << e.what() << "\n";
      // 503, not 500: the client library keeps the session and retries a refresh after a 503, while
      // any other failure of a refresh signs the user out.
      answer_error(res, AuthFail{503, "unexpected_failure", "The service could not complete the request, try again"});
    }
  };
}
}  // namespace auth_detail

using namespace auth_detail;

void send_auth_error(httplib::Response &res, int status, const std::string &code, const std::string &message) {
  answer_error(res, AuthFail{status, code, message});
}

std::string refresh_token_text(std::string_view secret, std::string_view nonce) {
  return base64_encode(hmac_sha256(secret, std::string("refresh-token:") + std::string(nonce)), true, false)
      .substr(0, 32);
}

std::string session_fragment(const Json &s, const std::string &type) {
  std::map<std::string, std::string> p;
  p["access_token"] = s.value("access_token", "");
  p["expires_at"] = std::to_string(s.value("expires_at", int64_t(0)));
  p["expires_in"] = std::to_string(s.value("expires_in", int64_t(0)));
  p["refresh_token"] = s.value("refresh_token", "");
  p["sb"] = "";
  p["token_type"] = s.value("token_type", "bearer");
  if (!type.empty()) p["type"] = type;
  std::string out;
  for (const auto &[k, v] : p) {
    if (!out.empty()) out += '&';
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

void install_auth(httplib::Server &svr, App &app) {
  auto post = [&svr](const char *pattern, httplib::Server::Handler h) {
    svr.Post(pattern, with_body(limits::kMaxAuthBody, std::move(h)));
  };
  post("/auth/v1/signup", guarded(app, signup));
  post("/auth/v1/token", guarded(app, [](App &a, const httplib::Request &req, httplib::Response &res) {
         std::string grant = query_param(req, "grant_type");
         if (grant == "password") return password_grant(a, req, res);
         if (grant == "refresh_token") return refresh_grant(a, req, res);
         fail(400, "validation_failed", "unsupported_grant_type");
       }));
  post("/auth/v1/verify", guarded(app, verify_post));
  svr.Get("/auth/v1/verify", guarded(app, verify_get, false));
  svr.Get("/auth/v1/user", guarded(app, get_user));
  svr.Put("/auth/v1/user", with_body(limits::kMaxAuthBody, guarded(app, put_user)));
  post("/auth/v1/logout", guarded(app, logout));
  post("/auth/v1/resend", guarded(app, resend));
  post("/auth/v1/otp", guarded(app, [](App &a, const httplib::Request &req, httplib::Response &res) {
         answer(res, phone_otp(a, req, parse_body(req)));
       }));
  svr.Get("/auth/v1/settings", guarded(app, settings));
  svr.Get("/auth/v1/health", guarded(app, [](App &, const httplib::Request &, httplib::Response &res) {
            answer(res, Json{{"version", ARDIL_VERSION}, {"name", "ardil-server"},
                             {"description", "Accounts for Ardil AI"}});
          }));
  svr.Get("/auth/v1/authorize", [](const httplib::Request &, httplib::Response &res) { provider_not_enabled(res); });
  svr.Get("/auth/v1/callback", [](const httplib::Request &, httplib::Response &res) { provider_not_enabled(res); });
  auto passkeys_off = guarded(app, [](App &, const httplib::Request &, httplib::Response &) {
    fail(404, "passkey_disabled", "Passkeys are disabled");
  });
  install_auth_refusals(svr, app);
  auto not_found = guarded(app, [](App &, const httplib::Request &, httplib::Response &) {
    fail(404, "not_found", "Not Found");
  });
  svr.Get("/auth/v1/passkeys.*", passkeys_off);
  svr.Get("/auth/v1/.*", not_found);
  for (const auto &[pattern, h] : {std::pair{"/auth/v1/passkeys.*", passkeys_off}, std::pair{"/auth/v1/.*", not_found}}) {
    auto bounded = with_body(limits::kMaxAuthBody, h);
    svr.Post(pattern, bounded);
    svr.Put(pattern, bounded);
    svr.Patch(pattern, bounded);
    svr.Delete(pattern, bounded);
  }
}

}  // namespace ardil
