// /chat: forwarding to an OpenAI-compatible service when one is configured, otherwise a plain answer that
// no model is configured.
#include "chat.hpp"

#include <algorithm>
#include <iostream>

#include "app.hpp"
#include "upstream.hpp"

namespace ardil {

namespace {
using limits::kMaxChatBody;
using limits::kMaxHistory;
using limits::kUpstreamTimeoutSeconds;

// Sent as an ordinary 200 reply rather than an error, so the setup help appears where the model's
// text would.
const char *kNoModelReply =
    "**No hay ningún modelo configurado.** Este servidor local de Ardil IA no está conectado a ningún "
    "modelo de lenguaje, así que todavía no puedo responder a tus mensajes.\n\n"
    "Para conectarlo, arranca `ardil-server` con la variable `ARDIL_CHAT_UPSTREAM` apuntando a un servicio "
    "compatible con la API de OpenAI, por ejemplo:\n\n"
    "- un servidor local de **Ollama**: `ARDIL_CHAT_UPSTREAM=http://localhost:11434/v1` y "
    "`ARDIL_CHAT_MODEL=llama3.1`\n"
    "- un servidor local de **llama.cpp**: `ARDIL_CHAT_UPSTREAM=http://localhost:8080/v1`\n"
    "- un servicio en la nube: su dirección, `ARDIL_CHAT_MODEL` y la clave en `ARDIL_CHAT_API_KEY`\n\n"
    "Después vuelve a enviar tu mensaje.";

// A missing or non-string member reads as empty text, so callers need no type checks of their own.
std::string text_of(const Json &j, const char *key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The reply text of an OpenAI-compatible answer: choices[0].message.content as text, or its text parts.
std::optional<std::string> completion_text(const Json &a) {
  // Each step is tested before it is indexed, because operator[] on a const Json must not be given
  // a missing key. A discarded parse result is not an object and also ends here.
  if (!a.is_object() || !a.contains("choices") || !a["choices"].is_array() || a["choices"].empty()) return std::nullopt;
  const Json &c = a["choices"][0];
  if (c.contains("message") && c["message"].is_object()) {
    // An absent `content` becomes null and falls through to the `text` form below.
    const Json &content = c["message"].value("content", Json());
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array()) {
      std::string out;
      // Parts are joined with nothing between them, "Ho" and "la" giving "Hola". An array without
      // text parts yields an empty reply, not nullopt.
      for (const auto &part : content)
        if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
      return out;
    }
  }
  if (c.contains("text") && c["text"].is_string()) return c["text"].get<std::string>();
  return std::nullopt;
}
}  // namespace

ChatAnswer error_answer(int status, const std::string &message) {
  return {status, Json{{"error", message}}.dump()};
}

void send_answer(httplib::Response &res, const ChatAnswer &a) {
  send_json(res, a.status, a.body, "application/json; charset=utf-8");
}

// Both tests must pass. On false the 403 is already written, so the caller only has to return.
bool from_our_pages(const App &app, const httplib::Request &req, httplib::Response &res, const std::string &refusal) {
  if (own_host(app, req) && origin_allowed(app, req)) return true;
  send_answer(res, error_answer(403, refusal));
  return false;
}

// Builds the messages in order: the tail of the history, then the new turn. It does no network
// work, so the result depends on the two arguments alone.
Json completion_request(const Settings &settings, const Json &turn) {
  Json messages = Json::array();
  if (turn.contains("history") && turn["history"].is_array()) {
    const Json &h = turn["history"];
    // Keeps the newest entries: with a limit of 20, a history of 25 starts at index 5. The
    // comparison comes first because an unsigned subtraction below zero would wrap to a huge
    // index.
    std::size_t from = h.size() > kMaxHistory ? h.size() - kMaxHistory : 0;
    for (std::size_t i = from; i < h.size(); ++i) {
      const Json &m = h[i];
      if (!m.is_object()) continue;
      std::string role = text_of(m, "role");
      // Other roles are dropped, so a client cannot slip a "system" message in through the
      // history.
      if (role != "user" && role != "assistant") continue;
      messages.push_back(Json{{"role", role}, {"content", text_of(m, "content")}});
    }
  }
  std::string text = text_of(turn, "message");
  Json images = Json::array();
  std::string others;
  if (turn.contains("attachments") && turn["attachments"].is_array()) {
    for (const auto &a : turn["attachments"]) {
      if (!a.is_object()) continue;
      std::string type = text_of(a, "type"), data = text_of(a, "data"), name = text_of(a, "name");
      // rfind at position 0 means "starts with". Both the declared type and the data must say
      // image, and only inline data URLs pass; an ordinary web link is not forwarded. Whatever
      // fails is mentioned by name only.
      if (type.rfind("image/", 0) == 0 && data.rfind("data:image/", 0) == 0) {
        images.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", data}}}});
      } else if (!name.empty()) {
        others += (others.empty() ? "" : ", ") + name;
      }
    }
  }
  // The model is told which files it cannot see: a.pdf and b.zip appear as "a.pdf, b.zip".
  if (!others.empty()) text += "\n\n[Archivos adjuntos que no se pueden leer aquí: " + others + "]";
  // Without images the content stays a plain string; the array form, text part first, is used only
  // when there are images to carry.
  if (images.empty()) {
    messages.push_back(Json{{"role", "user"}, {"content", text}});
  } else {
    Json parts = Json::array({Json{{"type", "text"}, {"text", text}}});
    for (auto &i : images) parts.push_back(std::move(i));
    messages.push_back(Json{{"role", "user"}, {"content", parts}});
  }
  Json req;
  // The operator pays for the model: a client's choice counts only when the operator listed it.
  std::string asked = text_of(turn, "model");
  bool listed = std::find(settings.chat_models.begin(), settings.chat_models.end(), asked) != settings.chat_models.end();
  // An unlisted choice falls back to the operator's model without an error. If that is empty too,
  // `model` is left out and the service decides.
  std::string model = !asked.empty() && listed ? asked : settings.chat_model;
  if (!model.empty()) req["model"] = model;
  req["messages"] = messages;
  // answer_chat parses the upstream body as one JSON document, so a streamed answer would not be
  // understood.
  req["stream"] = false;
  return req;
}

// Refuses by size, nesting, syntax and shape, in that order, before anything is sent upstream.
ChatAnswer answer_chat(const Settings &settings, const std::string &request_body) {
  if (request_body.size() > kMaxChatBody) return error_answer(413, "El mensaje es demasiado grande.");
  // Nesting is measured on the raw text, so an overly deep body is refused before a tree is built
  // from it.
  if (!json_depth_within(request_body, kMaxJsonDepth)) return error_answer(400, "La petición no es JSON válido.");
  // The last argument turns parse exceptions off; bad input comes back as a discarded value
  // instead.
  Json turn = Json::parse(request_body, nullptr, false);
  if (turn.is_discarded() || !turn.is_object()) return error_answer(400, "La petición no es JSON válido.");
  if (!turn.contains("message") || !turn["message"].is_string())
    return error_answer(400, "Falta el mensaje (\"message\") en la petición.");
  // Placed after the checks, so a malformed request gets its 400 even when no model is configured.
  if (settings.chat_upstream.empty()) return {200, Json{{"reply", kNoModelReply}, {"searched", false}}.dump()};

  auto target = upstream_url(settings.chat_upstream, "/chat/completions");
  if (!target) return error_answer(500, "ARDIL_CHAT_UPSTREAM no es una dirección válida.");
  const std::string &path = target->path;

  httplib::Client cli = upstream_client(*target, kUpstreamTimeoutSeconds);
  httplib::Headers headers;
  // A service without a configured key gets no Authorization header at all, rather than an empty
  // one.
  if (!settings.chat_api_key.empty()) headers.emplace("Authorization", "Bearer " + settings.chat_api_key);
  auto r = cli.Post(path.c_str(), headers, completion_request(settings, turn).dump(), "application/json");
  if (!r) {
    // A failure while reading is reported as the model being too slow, 504; every other transport
    // failure becomes 502.
    if (r.error() == httplib::Error::Read) return error_answer(504, "El modelo tardó demasiado en responder.");
    return error_answer(502, "No se pudo conectar con el modelo configurado.");
  }
  // The client learns the upstream status number but not the upstream body. The status sent is
  // 502, so a 401 from the model is not mistaken for one from this server.
  if (r->status < 200 || r->status > 299) {
    std::cerr << "chat: the model answered " << r->status << "\n";
    return error_answer(502, "El modelo respondió con un error (" + std::to_string(r->status) + ").");
  }
  // A body that is not JSON is discarded here, gives no text below and so ends in a 502 as well.
  Json answer = Json::parse(r->body, nullptr, false);
  auto text = completion_text(answer);
  if (!text) return error_answer(502, "El modelo devolvió una respuesta que no se entiende.");
  return {200, Json{{"reply", *text}, {"searched", false}}.dump()};
}

void install_chat(httplib::Server &svr, App &app) {
  svr.Post("/chat", with_body(kMaxChatBody, [&app](const httplib::Request &req, httplib::Response &res) {
    // /chat spends the operator's key: only this site's own pages (and the origins the operator named)
    // may drive it, through a Host that is really ours (no DNS rebinding), at a bounded rate.
    if (!from_our_pages(app, req, res, "Este servidor no atiende peticiones de chat de otros sitios.")) return;
    // Counted per client address over 60 seconds, after the page check, so requests from foreign
    // pages do not use up the allowance.
    if (!app.limiter.allow("chat", client_address(req), app.settings.rate_chat_per_minute, 60))
      return send_answer(res, error_answer(429, "Demasiados mensajes seguidos. Espera un momento y vuelve a intentarlo."));
    send_answer(res, answer_chat(app.settings, req.body));
  }));
}

}  // namespace ardil
