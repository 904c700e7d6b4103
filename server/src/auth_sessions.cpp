// Auth sessions: the password and refresh-token grants, sign-out, the caller behind a bearer token, and
// the session answer with its signed access token.
#include "auth_edge.hpp"

#include "crypto.hpp"

namespace ardil::auth_detail {

// Adds one refresh token to a session through the caller's connection and returns the text the
// client will hold. `parent` is the id of the row this token replaces, or nullopt for the first
// token of a session; refresh_grant follows that link when an old token comes back.
std::string new_refresh(App &app, Conn &c, const std::string &session_id, std::optional<int64_t> parent,
                        RefreshRow *out = nullptr) {
  std::string nonce = random_alnum(24);
  // The text is derived from the secret and the nonce, and the insert is handed the nonce and a
  // SHA-256 of the text, not the text itself. The hash serves lookup, the nonce lets refresh_grant
  // rebuild the same token.
  std::string token = refresh_token_text(app.keys.jwt_secret, nonce);
  auto row = insert_refresh(c, session_id, parent, nonce, hex_encode(sha256(token)));
  if (out) *out = row;
  return token;
}

// Touches no database: the caller has already written or read the rows, and must commit its
// transaction before sending the result. Both grants end here, and session_fragment reads the same
// keys back.
Json session_json(App &app, const httplib::Request &req, const User &u, const SessionRow &s,
                  const std::string &refresh_token) {
  int64_t iat = now_seconds();
  // One clock reading feeds the `exp` claim and `expires_at`, so token and answer agree. With a
  // lifetime of 3600, an `iat` of 1000 gives 4600 in both places.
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
  // Method and time come from the session row, so a refresh does not present itself as a new
  // sign-in.
  claims["amr"] = Json::array({Json{{"method", s.amr_method}, {"timestamp", s.amr_at}}});
  // require_user looks the session up by this claim, so deleting the row ends the access token
  // before its `exp`.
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
    // Only these two methods stamp identities, and only those whose address the user has; any
    // other `amr` leaves them as they were.
    bool used = (amr == "password" || amr == "otp") &&
                ((i.provider == "email" && u.email) || (i.provider == "phone" && u.phone));
    if (used) i.last_sign_in_at = now;
  }
  // Writes back the user as passed in, so `u` must have been read inside this same transaction or
  // a concurrent change could be overwritten.
  update_user(c, u);
  SessionRow s = insert_session(c, u.id, amr);
  std::string rt = new_refresh(app, c, s.id, std::nullopt);
  return session_json(app, req, u, s, rt);
}

// Returns the token after a "Bearer " prefix in any letter case. A missing header, another scheme
// or a bare prefix gives an empty string, which require_user answers with 401.
std::string bearer(const httplib::Request &req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && to_lower(h.substr(0, 7)) == "bearer ") return trim_text(h.substr(7));
  return "";
}

// Checks the token first, then its claims, then the stored rows, and throws through fail at the
// first problem. A returned Caller therefore holds an existing user and a session belonging to
// that user. Both come from a read connection, so a handler that writes the user must read it
// again in its own transaction.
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
  // A missing claim, a deleted session and a session of another user all get the same answer. The
  // empty case is tested first because the comparison dereferences `session`.
  if (!session || session->user_id != sub->get<std::string>())
    fail(403, "session_not_found", "Session from session_id claim in JWT does not exist");
  auto user = find_user_by_id(*db, sub->get<std::string>());
  if (!user) fail(403, "user_not_found", "User from sub claim in JWT does not exist");
  return {std::move(*user), std::move(*session)};
}

// Trades an e-mail address or phone number plus password for a session. The password is checked
// before the write transaction opens, so hashing does not hold it.
void password_grant(App &app, const httplib::Request &req, httplib::Response &res) {
  Json body = parse_body(req);
  auto email_in = str(body, "email");
  auto phone_in = str(body, "phone");
  std::string password = str(body, "password").value_or("");
  // Past this test `phone_in` has a value whenever `by_email` is false, which the dereference
  // below relies on.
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
      // A number that cannot be normalized leaves `u` empty and ends in the same answer as an
      // unknown account.
      u = find_user_by_phone(*db, *p);
    }
  }
  // The same work whether or not the account exists, so that timing does not reveal it.
  static const std::string dummy = password_hash("ardil-dummy-password");
  // An account without a password hash is treated like no account. The verify result is dropped
  // because only its cost matters.
  if (!u || !u->password_hash) {
    password_verify(dummy, password);
    fail(400, "invalid_credentials", "Invalid login credentials");
  }
  if (u->banned_until && *u->banned_until > now_micros()) fail(400, "user_banned", "User is banned");
  if (!password_verify(*u->password_hash, password)) fail(400, "invalid_credentials", "Invalid login credentials");
  // Asked after the password matched, so only someone who knows it learns that the address is
  // unconfirmed. Only the address used for this sign-in has to be confirmed.
  if (by_email && !u->email_confirmed_at) fail(400, "email_not_confirmed", "Email not confirmed");
  if (!by_email && !u->phone_confirmed_at) fail(400, "phone_not_confirmed", "Phone not confirmed");
  auto tx = app.db->write();
  // The first read was on another connection and may be out of date; start_session writes this row
  // back, so it needs the current one.
  auto fresh = find_user_by_id(*tx, u->id);
  if (!fresh) fail(400, "invalid_credentials", "Invalid login credentials");
  Json s = start_session(app, req, *tx, *fresh, "password");
  tx.commit();
  // A short password still signs in; the answer merely carries a warning beside the tokens.
  if (password.size() < kMinPasswordLength)
    s["weak_password"] = Json{{"message", min_password_message()},
                              {"reasons", Json::array({"length"})}};
  answer(res, s);
}

// Trades a refresh token for a new session answer. An unrevoked token is revoked and replaced by a
// child; a revoked one either gets the session's active token again or ends the session.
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
    // Covers a client that never received its last answer. If token 1 was replaced by 2, sending 1
    // again finds 2 active with parent 1 and is accepted however late. Once 2 has become 3, only
    // the time window can still admit 1.
    bool parent_of_active = active && active->parent_id && *active->parent_id == row->id;
    // The window includes its last microsecond. The cast comes before the multiplication because
    // 3000 seconds is already 3000000000 microseconds, too large for a 32-bit int.
    bool recent =
        row->revoked_at && now_micros() - *row->revoked_at <= int64_t(app.settings.refresh_reuse_seconds) * 1000000;
    if (!active || !(parent_of_active || recent)) {
      // A token used again long after it was replaced: someone else may hold it. End the whole session.
      delete_session(*tx, session->id);
      // Commit before fail, which throws: the session must stay deleted even though the request is
      // refused.
      tx.commit();
      fail(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    // Rebuilds the active token's text instead of adding a row, so parallel refreshes with one old
    // token all end up with the same successor.
    next = refresh_token_text(app.keys.jwt_secret, active->nonce);
  } else {
    // The child records this row's id as its parent, the link tested in the branch above.
    revoke_refresh(*tx, row->id);
    next = new_refresh(app, *tx, session->id, row->id);
  }
  touch_session(*tx, session->id);
  Json out = session_json(app, req, *user, *session, next);
  tx.commit();
  answer(res, out);
}

// An unknown scope is refused before the token is looked at. "local" ends the caller's session,
// "others" spares only that one, and "global", the default, spares none.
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

}  // namespace ardil::auth_detail

namespace ardil {

// Gives the same 32 characters for the same secret and nonce; they carry 192 of the 256 HMAC bits.
// The prefix keeps this use of the secret apart from token signing. Under a changed secret, a
// token rebuilt from an old nonce would no longer match its stored hash.
std::string refresh_token_text(std::string_view secret, std::string_view nonce) {
  return base64_encode(hmac_sha256(secret, std::string("refresh-token:") + std::string(nonce)), true, false)
      .substr(0, 32);
}

// Turns a session_json result into form-encoded text. The map sorts the keys, so the order is
// fixed, and absent members fall back to defaults.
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

}  // namespace ardil
