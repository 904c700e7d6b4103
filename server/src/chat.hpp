// /chat (and /image): a turn of the chat protocol answered by an OpenAI-compatible chat-completions
// service when one is configured, otherwise by a built-in reply saying that no model is configured.
#pragma once
#include <string>

#include "settings.hpp"
#include "util.hpp"

namespace ardil {

struct ChatAnswer {
  int status = 200;
  std::string body;  // JSON text
};

// Answers one /chat request body (already read); never throws.
ChatAnswer answer_chat(const Settings &settings, const std::string &request_body);

// The completion request sent upstream for a chat turn (exposed for tests).
Json completion_request(const Settings &settings, const Json &turn);

}  // namespace ardil
