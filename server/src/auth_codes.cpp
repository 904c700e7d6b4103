// One-time codes: sign-up, verification by code or link, resends, and phone codes, with their delivery
// through the message hooks and the rules that bound how often and how many times a code is tried.
#include "auth_edge.hpp"

#include <map>

#include "crypto.hpp"
#include "auth_phone.hpp"
#include "hooks.hpp"

namespace ardil::auth_detail {

// The stored form of a code and the token of its link: keyed with the server's secret, so that neither
// the database nor a guessed address and code gives a usable link.
std::string code_hash(const App &app, const std::string &target, const std::string &code) {
  return hex_encode(hmac_sha256(app.keys.jwt_secret, "one-time-code:" + target + ":" + code));
}

// Tells how long the window still lasts, in whole seconds with the fraction dropped. With a 60
// second setting and a code sent 12.5 seconds ago, 47,500,000 microseconds are left and the text
// says 47. Once the window is over the value is held at 0.
std::string resend_wait_message(const App &app, int64_t sent_at_micros) {
  int64_t left = (sent_at_micros + int64_t(app.settings.code_resend_seconds) * 1000000 - now_micros()) / 1000000;
  if (left < 0) left = 0;
  return "For security purposes, you can only request this after " + std::to_string(left) + " seconds.";
}

// An account that has never been sent a code has no time stored and is outside the window. A true
// result therefore also means that sent_at holds a value, which the callers rely on when they
// dereference it for the message.
bool within_resend_window(const App &app, const std::optional<int64_t> &sent_at) {
  return sent_at && now_micros() - *sent_at <= int64_t(app.settings.code_resend_seconds) * 1000000;
}

// Builds the identity in memory only; the caller adds it to the user and stores it. The user's id,
// address and metadata must be set beforehand, since they are copied here.
Identity make_identity(const User &u, const std::string &provider, int64_t now) {
  Identity i;
  i.id = uuid_v4();
  i.provider_id = u.id;
  i.user_id = u.id;
  i.provider = provider;
  i.identity_data = Json::object();
  // The metadata comes from the client at sign-up, so it is copied first and the fixed keys are
  // written over it. A client that sends its own "sub" or "email_verified" does not get them into
  // the identity.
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


// The token in the link is the stored hash and not the typed code, which is why verify_get() can
// look it up directly. Only the redirect needs encoding, as it may contain characters such as &
// that would end the parameter.
std::string verify_link(App &app, const httplib::Request &req, const std::string &token_hash,
                        const std::string &type, const std::string &redirect_to) {
  return site_origin(app, req) + "/auth/v1/verify?token=" + token_hash + "&type=" + type +
         "&redirect_to=" + form_encode(redirect_to);
}

// Stores a fresh e-mail code, hands it to the hook (or outbox) and, on failure, puts the previous code back.
void send_email_code(App &app, const httplib::Request &req, User &u, const std::string &kind,
                     const std::string &to, const std::string &redirect_to) {
  // The code itself is never stored, only its hash, so it has to go into the message now and
  // cannot be read back for a later resend.
  std::string code = random_digits(limits::kCodeDigits);
  std::string hash = code_hash(app, to, code);
  std::optional<OneTimeCode> previous;
  {
    // The new code is committed before delivery starts, so it already works when the message
    // arrives, and no write transaction stays open while the hook runs.
    auto tx = app.db->write();
    previous = get_code(*tx, u.id, kind);
    put_code(*tx, OneTimeCode{u.id, kind, to, hash, redirect_to, now_micros()});
    tx.commit();
  }
  EmailCode mail{kind, to, code, hash, redirect_to, site_origin(app, req),
                 verify_link(app, req, hash, kind, redirect_to)};
  HookOutcome r = deliver_email(app, req, user_json(u), mail);
  if (!r.ok()) {
    // The user received nothing new, so the code from the earlier message must keep working.
    // Without an earlier one, the undelivered code is removed.
    auto tx = app.db->write();
    if (previous) put_code(*tx, *previous);
    else delete_code(*tx, u.id, kind);
    tx.commit();
    // Throws, so the callers do not reach mark_sent() and a failed delivery does not start the
    // resend window.
    fail(r.status, r.code, r.message);
  }
}

// Starts the resend window after a successful delivery. For an e-mail change the caller must have
// set u.new_email, because the pending address is stored here as well.
void mark_sent(App &app, User &u, bool email_change) {
  auto tx = app.db->write();
  // Delivery ran outside any transaction, so the row may have changed since u was read. Only the
  // fields set below are altered on the fresh copy; a user deleted meanwhile is left alone.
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
  // The caller answers with u, so it takes over the stored state, including the new sent time.
  u = *fresh;
}

// Applies a verified code to the account (inside the caller's transaction).
void apply_code(Conn &c, User &u, const OneTimeCode &code) {
  int64_t now = now_micros();
  if (code.kind == "signup") {
    // Whoever signed in before the owner proved the mailbox was not the owner: those sessions end.
    if (!u.email_confirmed_at) delete_sessions_of(c, u.id, std::nullopt);
    // Must follow the session check above, which needs the old value. An address that was already
    // confirmed keeps its first confirmation time.
    if (!u.email_confirmed_at) u.email_confirmed_at = now;
    u.user_metadata["email_verified"] = true;
    for (auto &i : u.identities)
      if (i.provider == "email") {
        i.identity_data["email_verified"] = true;
        i.updated_at = now;
      }
  } else if (code.kind == "email_change") {
    // Taken from the code and not from u.new_email, so the address that becomes current is the one
    // the code was sent to. It is set before make_identity() below, which copies u.email.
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
    // An account without an e-mail identity, such as one that has only a phone identity, gets one
    // now. make_identity() marks it unverified, so the flag is raised afterwards.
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
  // The codes are removed in the caller's transaction, so using a code and its effect on the
  // account are committed together.
  clear_codes(c, u.id);
}

// The result is in microseconds, like the stored times. Widening comes before the multiplication,
// since 3600 seconds are 3,600,000,000 microseconds, more than a 32-bit int holds.
int64_t code_lifetime(const App &app, const std::string &kind) {
  return int64_t(kind == "sms" ? app.settings.sms_otp_ttl_seconds : app.settings.email_otp_ttl_seconds) * 1000000;
}

// One answer for an unknown account, a missing code, a wrong code and an expired one, so the reply
// does not tell which it was. It does not return, so the code after a check may dereference the
// optional just tested.
[[noreturn]] void code_invalid() { fail(403, "otp_expired", "Token has expired or is invalid"); }

// Leads to one of three results: a look-alike answer for a confirmed address, a new code for an
// unconfirmed one, or a new account. With confirm_email off, a new account gets a session and an
// existing address is refused.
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
  // After this block, an existing user is known to be unconfirmed with confirm_email on. The
  // discarded password hash gives this branch the same hashing work as a real sign-up.
  if (existing && (existing->email_confirmed_at || !app.settings.confirm_email)) {
    if (!app.settings.confirm_email) fail(422, "user_already_exists", "User already registered");
    // Confirmed address: answer like a fresh sign-up that sends nothing, so that the answer does not
    // tell who has an account; the caller sees the empty identities list.
    (void)password_hash(password);
    // Nothing of this user is stored. The id is new on each call, and the address and metadata are
    // those the caller sent, so no data of the real account gets into the answer.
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
      // Hashing happened outside the transaction, so the user is read again: if the mailbox was
      // confirmed in the meantime, the password stays as it is.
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
    // Checked before a code is made, so a refused request leaves the code already sent in force.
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
  // Comes after the id, address and metadata are set, because the identity copies them.
  u.identities.push_back(make_identity(u, "email", now));
  refresh_providers(u);
  if (!app.settings.confirm_email) {
    u.email_confirmed_at = now;
    // The identity was copied before this flag was set, so it needs its own below.
    u.user_metadata["email_verified"] = true;
    u.identities[0].identity_data["email_verified"] = true;
  }
  {
    auto tx = app.db->write();
    // The first lookup ran in an earlier read transaction, and hashing took time since. If another
    // request registered the address in between, this one is answered as if a code had just gone
    // out, with about the full wait.
    if (find_user_by_email(*tx, email)) fail(429, "over_email_send_rate_limit", resend_wait_message(app, now_micros()));
    insert_user(*tx, u);
    insert_profile(*tx, u, now_micros_unique());
    if (!app.settings.confirm_email) {
      // The user, profile and session are committed together, and no message is sent in this mode.
      Json s = start_session(app, req, *tx, u, "password");
      tx.commit();
      answer(res, s);
      return;
    }
    // send_email_code() opens its own write transactions and stores a code for this user, so the
    // account is committed and this transaction ended first.
    tx.commit();
  }
  try {
    send_email_code(app, req, u, "signup", email, redirect_to);
  } catch (const AuthFail &) {
    // The account never became usable: remove it, so that a new attempt starts clean.
    auto tx = app.db->write();
    delete_user(*tx, u.id);
    tx.commit();
    // Rethrown after the clean-up, so guarded() answers with the status and message of the failed
    // delivery.
    throw;
  }
  mark_sent(app, u, false);
  answer(res, user_json(u));
}

// Accepts either a token_hash alone, as carried by a link, or one address or number together with
// the typed code. Success applies the code and answers with a new session.
void verify_post(App &app, const httplib::Request &req, httplib::Response &res) {
  Json body = parse_body(req);
  std::string type = str(body, "type").value_or("");
  std::string token = trim_text(str(body, "token").value_or(""));
  auto email_in = str(body, "email");
  auto phone_in = str(body, "phone");
  auto token_hash = str(body, "token_hash");
  bool has_email = email_in && !email_in->empty();
  bool has_phone = phone_in && !phone_in->empty();
  // A number that cannot be normalized leaves the target empty. limit_verify() then counts the try
  // against the client address only, and the request is refused further down.
  std::optional<std::string> phone = has_phone ? normalize_phone(*phone_in) : std::nullopt;
  std::string target = has_email ? to_lower(trim_text(*email_in)) : phone.value_or("");
  limit_verify(app, req, target);
  // Maps the client's types to the kinds under which codes are stored. For example, "magiclink"
  // looks for a "signup" code and "phone_change" for an "sms" one.
  static const std::map<std::string, std::string> kinds = {
      {"signup", "signup"}, {"email", "signup"}, {"magiclink", "signup"}, {"email_change", "email_change"},
      {"sms", "sms"}, {"phone_change", "sms"}};
  auto kind_it = kinds.find(type);
  if (kind_it == kinds.end()) fail(400, "validation_failed", "Unsupported verification type");
  const std::string &kind = kind_it->second;

  // A write transaction from the start, because even a failed try may change the database through
  // the attempt count.
  auto tx = app.db->write();
  std::optional<User> u;
  std::optional<OneTimeCode> code;
  // The hash is used only when no address or number is given; otherwise the typed code decides.
  if (token_hash && !token_hash->empty() && !has_email && !has_phone) {
    code = find_code_by_hash(*tx, *token_hash);
    if (!code || code->kind != kind) code_invalid();
    u = find_user_by_id(*tx, code->user_id);
  } else {
    // The two flags are equal when both are given or neither is, and both cases are refused.
    if (token.empty() || has_email == has_phone)
      fail(400, "validation_failed", "Only an email address or phone number should be provided on verify");
    if (has_email) {
      if (kind == "sms") code_invalid();
      // During a change the client normally names the new address, which is not yet the account's
      // own. The current address is tried next.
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
    // The hash is built from the address the code was sent to and not from the one in the request.
    // A change code sent to the new address therefore still matches when the client names the
    // current one.
    if (!equal_constant_time(code->token_hash, code_hash(app, code->target, token))) {
      // Tries are counted per code, whatever the request rate: a code dies after its last wrong try.
      if (count_wrong_attempt(*tx, u->id, kind) >= limits::kMaxCodeAttempts) delete_code(*tx, u->id, kind);
      // Committed before the throw, so that the raised count or the removal of the code is kept.
      tx.commit();
      code_invalid();
    }
  }
  // Covers both ways in. A code whose age equals its lifetime exactly is still accepted.
  if (!u || now_micros() - code->sent_at > code_lifetime(app, kind)) code_invalid();
  apply_code(*tx, *u, *code);
  // Runs after apply_code(), which may end older sessions of the user; in the other order it could
  // delete the new one too.
  Json s = start_session(app, req, *tx, *u, "otp");
  tx.commit();
  answer(res, s);
}

// Serves the link in a mail. The caller is a browser, so the result, whether a session or an error
// caught here, travels in the fragment of a redirect and not as JSON.
void verify_get(App &app, const httplib::Request &req, httplib::Response &res) {
  std::string type = query_param(req, "type");
  std::string token = query_param(req, "token");
  std::string requested = query_param(req, "redirect_to");
  // Unknown types also become "signup" here, but the check inside the try block refuses them
  // before any lookup.
  std::string kind = type == "email_change" ? "email_change" : "signup";
  std::optional<OneTimeCode> code;
  Json session;
  std::string error, error_code = "otp_expired";
  try {
    // The link names no address, so only the client address is counted.
    limit_verify(app, req, "");
  } catch (const AuthFail &f) {
    error = "Too many attempts, try again later";
    error_code = f.code;
  }
  if (error.empty()) try {
    auto tx = app.db->write();
    if (token.empty() || (type != "signup" && type != "email_change" && type != "email" && type != "magiclink"))
      code_invalid();
    // Declared outside the try block, so that an expired link can still lead back to the page
    // stored with its code.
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
  // A redirect in the link wins, then the one stored with the code. Both go through
  // allowed_redirect(), so the stored value is checked again.
  std::string target = requested.empty() && code && code->redirect_to ? *code->redirect_to : requested;
  target = allowed_redirect(app, req, target);
  // The result is added as the fragment, so one already present is cut: "/home#top" becomes
  // "/home" before the new part is appended.
  auto hash_at = target.find('#');
  if (hash_at != std::string::npos) target.resize(hash_at);
  if (!error.empty()) {
    target += "#error=access_denied&error_code=" + error_code + "&error_description=" + form_encode(error) + "&sb=";
  } else {
    target += "#" + session_fragment(session, type);
  }
  // 303 makes the browser fetch the target with GET.
  res.status = 303;
  res.set_header("Location", target);
}

// An unknown address, or one with nothing to confirm, falls through to the same empty object as a
// delivered code.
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
    // While a change is pending, the account can be found by its current or its new address.
    if (!u && type == "email_change") u = find_user_by_new_email(*db, email);
  }
  if (type == "signup" && u && !u->email_confirmed_at) {
    if (within_resend_window(app, u->confirmation_sent_at))
      fail(429, "over_email_send_rate_limit", resend_wait_message(app, *u->confirmation_sent_at));
    // Read before sending, because send_email_code() replaces the stored code and its redirect
    // with it.
    auto previous = [&] {
      auto db = app.db->read();
      return get_code(*db, u->id, "signup");
    }();
    // The redirect of the request comes first, then that of the earlier code, so a plain resend
    // leads to the same page as the first message. Without either, the result of
    // allowed_redirect() for an empty value is used.
    send_email_code(app, req, *u, "signup", email,
                    query_param(req, "redirect_to").empty() && previous && previous->redirect_to
                        ? *previous->redirect_to
                        : redirect_to);
    mark_sent(app, *u, false);
  } else if (type == "email_change" && u && u->new_email) {
    if (within_resend_window(app, u->email_change_sent_at))
      fail(429, "over_email_send_rate_limit", resend_wait_message(app, *u->email_change_sent_at));
    // Goes to the pending address on the account, even when the request named the current one,
    // since it is the new mailbox that has to be proved.
    send_email_code(app, req, *u, "email_change", *u->new_email, redirect_to);
    mark_sent(app, *u, true);
  }
  answer(res, Json::object());
}

}  // namespace ardil::auth_detail

