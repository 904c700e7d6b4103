// Auth features this server does not offer, answered as the hosted service answers a feature that is
// switched off: a JSON error with its code, so a client can tell "not offered" from "not found".
#include "app.hpp"
#include "auth.hpp"

namespace ardil {

namespace {

struct Refusal {
  const char *method;
  const char *pattern;
  int status;
  const char *code;
  const char *message;
};

constexpr Refusal kRefusals[] = {
    {"POST", "/auth/v1/recover", 422, "email_provider_disabled", "Password recovery by e-mail is not offered"},
    {"POST", "/auth/v1/magiclink", 422, "email_provider_disabled", "Sign-in links by e-mail are not offered"},
    {"GET", "/auth/v1/reauthenticate", 422, "provider_disabled", "Reauthentication codes are not offered"},
    {"GET", "/auth/v1/user/identities/authorize", 404, "manual_linking_disabled", "Manual linking is disabled"},
    {"DELETE", "/auth/v1/user/identities/[^/]+", 404, "manual_linking_disabled", "Manual linking is disabled"},
};

}  // namespace

void install_auth_refusals(httplib::Server &svr, App &app) {
  for (const Refusal &r : kRefusals) {
    auto answer = [&app, &r](const httplib::Request &req, httplib::Response &res) {
      if (!check_api_key(app, req, res)) return;
      send_auth_error(res, r.status, r.code, r.message);
    };
    std::string m = r.method;
    if (m == "GET") svr.Get(r.pattern, answer);
    else if (m == "POST") svr.Post(r.pattern, with_body(limits::kMaxAuthBody, answer));
    else svr.Delete(r.pattern, with_body(limits::kMaxAuthBody, answer));
  }
}

}  // namespace ardil
