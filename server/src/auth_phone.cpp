// Phone sign-in codes. The number is stored without "+"; one code per number per resend window, counted from
// the last delivery the hook accepted.
#include "auth_phone.hpp"

#include "auth.hpp"
#include "auth_edge.hpp"
#include "limits.hpp"
#include "hooks.hpp"
#include "store.hpp"

namespace ardil {

using namespace auth_detail;

namespace {
constexpr const char *kBadNumber = "Invalid phone number format (E.164 required)";

// Stores a fresh code, hands it to the hook and, when the hook fails, puts the previous code back, so that
// a failed delivery neither starts the 60 s window nor spoils a code already received.
void send_sms_code(App &app, const httplib::Request &req, User &u) {
  std::string code = random_digits(limits::kCodeDigits);
  std::string phone = *u.phone;
  std::optional<OneTimeCode> previous;
  {
    auto tx = app.db->write();
    previous = get_code(*tx, u.id, "sms");
    put_code(*tx, OneTimeCode{u.id, "sms", phone, code_hash(app, phone, code), std::nullopt, now_micros()});
    tx.commit();
  }
  HookOutcome r = deliver_sms(app, req, user_json(u), phone, code);
  auto tx = app.db->write();
  if (!r.ok()) {
    if (previous) put_code(*tx, *previous);
    else delete_code(*tx, u.id, "sms");
    tx.commit();
    fail(r.status, r.code, r.message);
  }
  auto fresh = find_user_by_id(*tx, u.id);
  if (fresh) {
    fresh->confirmation_sent_at = now_micros();
    fresh->updated_at = now_micros();
    update_user(*tx, *fresh);
    u = *fresh;
  }
  tx.commit();
}

void refuse_within_window(const App &app, const User &u) {
  if (within_resend_window(app, u.confirmation_sent_at))
    fail(429, "over_sms_send_rate_limit", resend_wait_message(app, *u.confirmation_sent_at));
}
}  // namespace

std::optional<std::string> normalize_phone(std::string_view in) {
  std::string p;
  for (char c : in)
    if (c != ' ') p += c;
  if (!p.empty() && p[0] == '+') p.erase(0, 1);
  if (p.size() < 2 || p.size() > 15 || p[0] < '1' || p[0] > '9') return std::nullopt;
  for (char c : p)
    if (c < '0' || c > '9') return std::nullopt;
  return p;
}

Json phone_otp(App &app, const httplib::Request &req, const Json &body) {
  auto phone_in = str(body, "phone");
  if (!phone_in || phone_in->empty()) {
    if (str(body, "email")) fail(422, "email_provider_disabled", "Sign-in codes by e-mail are not offered");
    fail(400, "validation_failed", kBadNumber);
  }
  auto phone = normalize_phone(*phone_in);
  if (!phone) fail(400, "validation_failed", kBadNumber);
  if (!app.settings.phone_enabled) fail(400, "phone_provider_disabled", "Unsupported phone provider");
  bool create = !body.contains("create_user") || !body["create_user"].is_boolean() || body["create_user"].get<bool>();
  Json data = body.contains("data") && body["data"].is_object() ? body["data"] : Json::object();
  limit(app, req, "otp", app.settings.rate_otp_per_hour, 3600);
  std::optional<User> u;
  {
    auto tx = app.db->write();
    u = find_user_by_phone(*tx, *phone);
    if (!u) {
      if (!create) fail(422, "otp_disabled", "Signups not allowed for otp");
      int64_t now = now_micros();
      User n;
      n.id = uuid_v4();
      n.phone = *phone;
      n.user_metadata = data;
      n.created_at = n.updated_at = now;
      Identity i = make_identity(n, "phone", now);
      i.identity_data.erase("phone");
      n.identities.push_back(i);
      refresh_providers(n);
      insert_user(*tx, n);
      insert_profile(*tx, n, now_micros_unique());
      u = n;
    }
    tx.commit();
  }
  refuse_within_window(app, *u);
  send_sms_code(app, req, *u);
  return Json::object();
}

void phone_resend(App &app, const httplib::Request &req, const Json &body) {
  auto p = normalize_phone(str(body, "phone").value_or(""));
  if (!p) fail(400, "validation_failed", kBadNumber);
  std::optional<User> u;
  {
    auto db = app.db->read();
    u = find_user_by_phone(*db, *p);
  }
  // Like the hosted service: only a number still waiting for its first confirmation gets a code here.
  if (u && !u->phone_confirmed_at) {
    refuse_within_window(app, *u);
    send_sms_code(app, req, *u);
  }
}

}  // namespace ardil
