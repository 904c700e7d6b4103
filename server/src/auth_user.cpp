// The signed-in user: reading it, and changing its data, password or address.
#include "auth_edge.hpp"

#include "crypto.hpp"

namespace ardil::auth_detail {

// Answers from the stored row that require_user just read, not from the token's claims.
void get_user(App &app, const httplib::Request &req, httplib::Response &res) {
  answer(res, user_json(require_user(app, req).user));
}

// Validates and hashes first, applies changes to a fresh row in one transaction, and sends mail
// last. A new address only becomes `new_email` here; `email` keeps its value.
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
    // Retyping the current address is no change, so it sends no code.
    if (!u.email || e != *u.email) new_email = e;
  }
  {
    auto tx = app.db->write();
    auto fresh = find_user_by_id(*tx, u.id);
    if (!fresh) fail(403, "user_not_found", "User from sub claim in JWT does not exist");
    // `u` refers to caller.user, so from here on everything works on the current row.
    u = *fresh;
    if (new_email) {
      auto other = find_user_by_email(*tx, *new_email);
      if (other && other->id != u.id)
        fail(422, "email_exists", "A user with this email address has already been registered");
      // Tested before anything is changed, so this refusal also leaves password and metadata as
      // they were.
      if (within_resend_window(app, u.email_change_sent_at))
        fail(429, "over_email_send_rate_limit", resend_wait_message(app, *u.email_change_sent_at));
    }
    if (body.contains("data") && body["data"].is_object()) {
      for (auto it = body["data"].begin(); it != body["data"].end(); ++it) {
        // Data is merged key by key: {"a":1,"b":2} updated with {"a":null,"c":3} becomes
        // {"b":2,"c":3}.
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
  // Runs after the commit, so the write transaction is not held open while mail goes out.
  if (new_email) {
    std::string redirect_to = allowed_redirect(app, req, query_param(req, "redirect_to"));
    u.new_email = new_email;
    send_email_code(app, req, u, "email_change", *new_email, redirect_to);
    mark_sent(app, u, true);
  }
  answer(res, user_json(u));
}

}  // namespace ardil::auth_detail
