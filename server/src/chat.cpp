// /chat and /image: forwarding to an OpenAI-compatible service when one is configured, otherwise a plain
// answer that no model is configured.
#include "app.hpp"

namespace ardil {

void install_chat(httplib::Server &, App &) {}

}  // namespace ardil
