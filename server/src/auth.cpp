// The auth server under /auth/v1: its routes, the settings answer, and the providers that are not set up.
// The endpoints live in rooms by family: auth_sessions, auth_codes, auth_user, auth_phone, auth_passkeys, and
// auth_edge for what they share.
#include "auth.hpp"

#include "auth_edge.hpp"
#include "auth_passkeys.hpp"
#include "auth_phone.hpp"

namespace ardil {

namespace auth_detail {
namespace {
// Reports what sign-in methods a client may offer. The listed providers are fixed at false, in
// step with the authorize and callback routes, which refuse each request with 400; phone, passkeys
// and the confirmation rule follow the running settings.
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
  // Inverted on purpose: with confirm_email off, signup() confirms the address itself and returns
  // a session at once.
  j["mailer_autoconfirm"] = !app.settings.confirm_email;
  j["phone_autoconfirm"] = false;
  j["sms_provider"] = app.settings.sms_hook_url.empty() ? "" : "hook";
  j["saml_enabled"] = false;
  j["passkey_enabled"] = app.settings.passkeys_enabled;
  answer(res, j);
}

// Browser navigations (no API version header): the legacy error shape.
void provider_not_enabled(httplib::Response &res) {
  send_json(res, 400,
            R"({"code":400,"error_code":"validation_failed","msg":"Unsupported provider: provider is not enabled"})");
}
}  // namespace
}  // namespace auth_detail

// The library tries handlers in the order they were registered and takes the first match, so the
// exact paths come first and the wildcard routes last. A new route placed after the wildcards for
// its method would only get their 404.
void install_auth(httplib::Server &svr, App &app) {
  using namespace auth_detail;
  // The body is read under the size limit before the guarded handler runs, so an oversized request
  // gets 413 before the key check.
  auto post = [&svr](const char *pattern, httplib::Server::Handler h) {
    svr.Post(pattern, with_body(limits::kMaxAuthBody, std::move(h)));
  };
  post("/auth/v1/signup", guarded(app, signup));
  // One path serves both grants, chosen by the query string and not by the body. For another
  // grant, fail() throws and guarded() turns that into the 400 answer.
  post("/auth/v1/token", guarded(app, [](App &a, const httplib::Request &req, httplib::Response &res) {
         std::string grant = query_param(req, "grant_type");
         if (grant == "password") return password_grant(a, req, res);
         if (grant == "refresh_token") return refresh_grant(a, req, res);
         fail(400, "validation_failed", "unsupported_grant_type");
       }));
  post("/auth/v1/verify", guarded(app, verify_post));
  // No API key is required here, because a browser opening the link from a mail sends no such
  // header.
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
  // These two are reached by browser navigation too, so they run outside guarded() and need no
  // key.
  svr.Get("/auth/v1/authorize", [](const httplib::Request &, httplib::Response &res) { provider_not_enabled(res); });
  svr.Get("/auth/v1/callback", [](const httplib::Request &, httplib::Response &res) { provider_not_enabled(res); });
  install_passkeys(svr, app);
  install_auth_refusals(svr, app);
  // Still behind the key check: an unknown path without a valid key is refused by that check
  // before the 404.
  auto not_found = guarded(app, [](App &, const httplib::Request &, httplib::Response &) {
    fail(404, "not_found", "Not Found");
  });
  svr.Get("/auth/v1/.*", not_found);
  auto bounded = with_body(limits::kMaxAuthBody, not_found);
  svr.Post("/auth/v1/.*", bounded);
  svr.Put("/auth/v1/.*", bounded);
  svr.Patch("/auth/v1/.*", bounded);
  svr.Delete("/auth/v1/.*", bounded);
}

}  // namespace ardil
