// Message hooks and the development outbox.
#include "hooks.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "crypto.hpp"

namespace ardil {

namespace {
// Delivers a one-time code by posting a signed JSON payload to the configured hook, or by printing
// one line to standard output when no hook URL is set. deliver_email and deliver_sms build the
// payload; call_hook signs and posts it, retries against one deadline, and turns the result into a
// HookOutcome whose empty code means success. Printed lines share the app's outbox mutex.
constexpr int kHookBudgetSeconds = 5;
constexpr int kHookAttempts = 3;
// Three tries have two pauses between them, 4 of the 5 seconds, which leaves about one second for
// the tries themselves.
constexpr auto kHookRetryPause = std::chrono::seconds(2);
constexpr std::size_t kHookMaxAnswer = 200 * 1024;

// A hook address: http or https only.
std::optional<UrlParts> hook_target(const std::string &url) {
  auto t = split_url(url);
  if (!t || (t->scheme != "http" && t->scheme != "https")) return std::nullopt;
  return t;
}

// Dereferences `r`, so it may be called only once the request is known to have an answer. A
// missing header reads as empty.
std::string header_value(const httplib::Result &r, const char *name) {
  return r->has_header(name) ? r->get_header_value(name) : "";
}
}  // namespace

// The signed text is id, timestamp and body joined by dots, so all three must be exactly what is
// sent.
std::string webhook_signature(const std::string &secrets, const std::string &id, int64_t timestamp,
                              const std::string &body) {
  std::string out;
  std::string message = id + "." + std::to_string(timestamp) + "." + body;
  std::size_t p = 0;
  // Setting p to size + 1 ends the loop after the last entry. An empty `secrets` still makes one
  // pass, whose empty entry is skipped below.
  while (p <= secrets.size()) {
    auto bar = secrets.find('|', p);
    std::string s = trim_text(secrets.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
    p = bar == std::string::npos ? secrets.size() + 1 : bar + 1;
    if (s.rfind("v1,", 0) == 0) s = s.substr(3);
    if (s.rfind("whsec_", 0) == 0) s = s.substr(6);
    auto key = base64_decode(s);
    // An entry that doesn't decode is passed over and the others still sign. The HMAC key is the
    // decoded bytes, not the base64 text.
    if (s.empty() || !key) continue;
    if (!out.empty()) out += ", ";
    out += "v1," + base64_encode(hmac_sha256(*key, message));
  }
  return out;
}

HookOutcome call_hook(const App &app, const std::string &url, const std::string &payload) {
  auto target = hook_target(url);
  if (!target) return {500, "unexpected_failure", "Invalid hook URL"};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHookBudgetSeconds);
  for (int attempt = 1;; ++attempt) {
    // Each try gets what remains of the shared budget as its timeouts: 4300 ms left becomes 4
    // seconds and 300000 microseconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {422, "hook_timeout", "Failed to reach hook within maximum time of 5.000000 seconds"};
    httplib::Client cli(target->origin);
    auto secs = left.count() / 1000, usecs = (left.count() % 1000) * 1000;
    cli.set_connection_timeout(secs, usecs);
    cli.set_read_timeout(secs, usecs);
    cli.set_write_timeout(secs, usecs);
    // Id and timestamp are made anew for each try, so the signature has to be computed inside the
    // loop as well.
    std::string id = uuid_v4();
    int64_t ts = now_seconds();
    httplib::Headers headers = {{"Accept-Encoding", "identity"}, {"webhook-id", id},
                                {"webhook-timestamp", std::to_string(ts)}};
    std::string sig = webhook_signature(app.settings.hook_secret, id, ts, payload);
    // Without a usable secret the payload is posted unsigned.
    if (!sig.empty()) headers.emplace("webhook-signature", sig);
    auto r = cli.Post(target->path.c_str(), headers, payload, "application/json");
    if (!r) {
      // A read or write error ends the call at once, as the hook may already have received the
      // payload. Other errors, such as a refused connection, are tried again while tries and time
      // remain.
      bool timed_out = r.error() == httplib::Error::Read || r.error() == httplib::Error::Write ||
                       std::chrono::steady_clock::now() >= deadline;
      if (timed_out) return {422, "hook_timeout", "Failed to reach hook within maximum time of 5.000000 seconds"};
      if (attempt >= kHookAttempts) return {422, "hook_timeout_after_retry", "Failed to reach hook after maximum retries"};
      std::this_thread::sleep_for(kHookRetryPause);
      continue;
    }
    int st = r->status;
    if (r->body.size() > kHookMaxAnswer) return {422, "hook_payload_over_size_limit", "Payload size exceeded limit"};
    // 204 means delivered with no look at the headers; 200 and 202 must also name a JSON content
    // type, even with an empty body.
    if (st == 204) return {};
    if (st == 200 || st == 202) {
      std::string type = header_value(r, "Content-Type");
      if (type.empty()) return {400, "hook_payload_invalid_content_type", "Invalid Content-Type: Missing Content-Type header"};
      if (to_lower(type).find("application/json") == std::string::npos)
        return {400, "hook_payload_invalid_content_type", "Invalid JSON response. Received content-type: " + type};
      // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing.
      // An empty body counts as {}, which is success.
      Json answer = Json::parse(r->body.empty() ? "{}" : r->body, nullptr, false);
      if (answer.is_discarded()) return {500, "unexpected_failure", "Invalid JSON response from hook"};
      // A hook can refuse inside a 200 answer. A missing or null "error", or JSON that isn't an
      // object, counts as delivered.
      if (answer.is_object() && answer.contains("error") && !answer["error"].is_null()) {
        const Json &err = answer["error"];
        int code = 500;
        std::string msg = "Hook returned an error";
        if (err.is_object()) {
          if (err.contains("http_code") && err["http_code"].is_number_integer()) code = err["http_code"].get<int>();
          if (err.contains("message") && err["message"].is_string()) msg = err["message"].get<std::string>();
        }
        // The hook's own http_code becomes the status: 403 gives status 403 with code "unknown".
        // The code is never empty here, so ok() is false whatever number the hook chose.
        return {code, code == 500 ? "unexpected_failure" : "unknown", msg};
      }
      return {};
    }
    if (st == 400) return {500, "unexpected_failure", "Invalid payload sent to hook"};
    if (st == 401) return {500, "unexpected_failure", "Hook requires authorization token"};
    if (st == 429 || st == 503) {
      if (!r->has_header("retry-after")) return {500, "unexpected_failure", "Service currently unavailable due to hook"};
      int wait = std::atoi(r->get_header_value("retry-after").c_str());
      auto resume = std::chrono::steady_clock::now() + std::chrono::seconds(wait < 0 ? 0 : wait);
      // Gives up at once when the wait asked for would reach the deadline. A wait of 5 seconds or
      // more always does, since the budget was already running.
      if (resume >= deadline) return {422, "hook_timeout", "Failed to reach hook within maximum time of 5.000000 seconds"};
      std::this_thread::sleep_until(resume);
      // Cancels the loop's ++attempt, so waits the hook asks for don't use up the three tries; the
      // deadline limits them instead.
      --attempt;
      continue;
    }
    return {500, "unexpected_failure", "Unexpected status code returned from hook: " + std::to_string(st)};
  }
}

namespace {
Json hook_metadata(const httplib::Request &req, const char *name) {
  Json m;
  m["uuid"] = uuid_v4();
  m["time"] = format_time_z(now_micros());
  m["name"] = name;
  m["ip_address"] = client_address(req);
  return m;
}

// The lock keeps lines from concurrent requests in one piece, and the flush makes each appear at
// once even when standard output is a pipe or file.
void outbox(App &app, const std::string &line) {
  std::lock_guard g(app.outbox_mu);
  std::fprintf(stdout, "outbox: %s\n", line.c_str());
  std::fflush(stdout);
}
}  // namespace

HookOutcome deliver_email(App &app, const httplib::Request &req, const Json &user, const EmailCode &mail) {
  if (app.settings.email_hook_url.empty()) {
    outbox(app, "email to=" + mail.to + " type=" + mail.action + " code=" + mail.code + " link=" + mail.link);
    return {};
  }
  Json p;
  p["metadata"] = hook_metadata(req, "send-email");
  p["user"] = user;
  Json d;
  d["token"] = mail.code;
  d["token_hash"] = mail.token_hash;
  d["redirect_to"] = mail.redirect_to;
  d["email_action_type"] = mail.action;
  d["site_url"] = mail.site_url;
  // Both "new" fields are always present, and empty unless the action is "email_change"; then they
  // repeat token and token_hash.
  d["token_new"] = mail.action == "email_change" ? mail.code : "";
  d["token_hash_new"] = mail.action == "email_change" ? mail.token_hash : "";
  p["email_data"] = d;
  return call_hook(app, app.settings.email_hook_url, json_text(p));
}

// Follows the same path as deliver_email: an empty hook URL prints the code and reports success,
// otherwise the outcome is call_hook's.
HookOutcome deliver_sms(App &app, const httplib::Request &req, const Json &user, const std::string &phone,
                        const std::string &code) {
  if (app.settings.sms_hook_url.empty()) {
    outbox(app, "sms to=" + phone + " code=" + code);
    return {};
  }
  Json p;
  p["metadata"] = hook_metadata(req, "send-sms");
  p["user"] = user;
  p["sms"] = Json{{"otp", code}, {"phone", phone}};
  return call_hook(app, app.settings.sms_hook_url, json_text(p));
}

}  // namespace ardil
