// The edge of the auth rooms: request bodies, the error answer in the hosted service's shape, request
// budgets, password rules, and the guard every auth handler runs inside.
#include "auth_edge.hpp"

#include <iostream>

#include "crypto.hpp"

namespace ardil::auth_detail {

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

void answer(httplib::Response &res, const Json &body, int status) {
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


httplib::Server::Handler guarded(App &app, Handler h, bool needs_key) {
  return [&app, h, needs_key](const httplib::Request &req, httplib::Response &res) {
    if (needs_key && !check_api_key(app, req, res)) return;
    try {
      h(app, req, res);
    } catch (const AuthFail &f) {
      answer_error(res, f);
    } catch (const DbError &e) {
      std::cerr << "auth: database error: " << e.what() << "\n";
      answer_error(res, AuthFail{db_error_status(e, true), "unexpected_failure",
                                 "The service could not complete the request, try again"});
    }
  };
}

}  // namespace ardil::auth_detail

namespace ardil {

void send_auth_error(httplib::Response &res, int status, const std::string &code, const std::string &message) {
  auth_detail::answer_error(res, auth_detail::AuthFail{status, code, message});
}

}  // namespace ardil
