// Delivery of one-time codes: the Send Email and Send SMS message hooks (Standard Webhooks signatures),
// or, without a hook, the labelled development outbox on the server's standard output.
#pragma once
#include <optional>
#include <string>

#include "app.hpp"
#include "util.hpp"

namespace ardil {

// The auth service's answer when a hook fails: status, code, message. Empty code = delivered.
struct HookOutcome {
  int status = 200;
  std::string code;
  std::string message;
  bool ok() const { return code.empty(); }
};

// "v1,<base64 HMAC-SHA256>" for each secret of `secrets` ("v1,whsec_<base64>" entries separated by '|'),
// joined by ", "; empty when no usable secret is configured.
std::string webhook_signature(const std::string &secrets, const std::string &id, int64_t timestamp,
                              const std::string &body);

// Posts `payload` to `url`; maps the hook's answer to the auth service's result.
HookOutcome call_hook(const App &app, const std::string &url, const std::string &payload);

struct EmailCode {
  std::string action;  // "signup", "email_change"
  std::string to;
  std::string code;
  std::string token_hash;
  std::string redirect_to;
  std::string site_url;
  std::string link;  // confirmation link, for the outbox
};

HookOutcome deliver_email(App &app, const httplib::Request &req, const Json &user, const EmailCode &mail);
HookOutcome deliver_sms(App &app, const httplib::Request &req, const Json &user, const std::string &phone,
                        const std::string &code);

}  // namespace ardil
