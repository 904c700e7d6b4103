// /chat: a turn of the chat protocol answered by an OpenAI-compatible chat-completions
// service when one is configured, otherwise by a built-in reply saying that no model is configured.
#pragma once
#include <string>

#include <httplib.h>

#include "settings.hpp"
#include "util.hpp"

namespace ardil {

struct ChatAnswer {
  int status = 200;
  std::string body;  // JSON text
};

// An {"error": message} answer, the failure shape of /chat and /image.
ChatAnswer error_answer(int status, const std::string &message);

void send_answer(httplib::Response &res, const ChatAnswer &a);

struct App;
// Whether the request comes from a page that may spend the operator's services (a Host that is really
// ours, so no DNS rebinding, and an Origin of this site, the desktop application or ARDIL_ALLOWED_ORIGINS);
// otherwise answers 403 with `refusal`.
bool from_our_pages(const App &app, const httplib::Request &req, httplib::Response &res, const std::string &refusal);

// Answers one /chat request body (already read); never throws.
ChatAnswer answer_chat(const Settings &settings, const std::string &request_body);

// The completion request sent upstream for a chat turn (exposed for tests).
Json completion_request(const Settings &settings, const Json &turn);

}  // namespace ardil
