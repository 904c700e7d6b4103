// /image: the description checked, the operator's images endpoint asked, its picture (inline base64 or a
// link fetched here, bounded in size and time) handed back as a data URL; and the route with its guards.
#include "image.hpp"

#include <chrono>
#include <iostream>
#include <optional>

#include "app.hpp"
#include "auth_edge.hpp"
#include "upstream.hpp"

namespace ardil {

namespace {
using limits::kMaxImageAnswerBytes;
using limits::kMaxImageBody;
using limits::kMaxImageBytes;
using limits::kMaxImagePromptChars;
using Clock = std::chrono::steady_clock;

const char *kNotConfigured =
    "La creación de imágenes no está configurada en este servidor. Pide a quien lo administra que defina "
    "ARDIL_IMAGE_UPSTREAM con un servicio de imágenes compatible con la API de OpenAI.";
// Shared by several failures: a link that can't be used, an answer that isn't an image, base64
// that doesn't decode.
const char *kNoPicture = "El generador de imágenes no devolvió ninguna imagen. Vuelve a intentarlo.";
const char *kTooSlow = "El generador de imágenes tardó demasiado en responder. Vuelve a intentarlo.";
const char *kTooLarge = "La imagen generada es demasiado grande.";

// A picture's bytes and media type, or the answer that says why there is none.
struct Picture {
  // When set, bytes and type are empty; answer_image looks here first and returns it as it stands.
  std::optional<ChatAnswer> failure;
  std::string bytes;
  std::string type;
};

Picture failed(int status, const std::string &message) { return {error_answer(status, message), {}, {}}; }

// Whole seconds, rounded down but never below 1: 2.9 s left gives 2, and a deadline already past
// still gives 1 rather than a zero or negative timeout. The exact deadline goes to fetch_bounded
// separately.
int seconds_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
  return int(std::max<long long>(left, 1));
}

// "image/png; charset=x" -> "image/png"; empty unless it is an image type written with plain characters
// (the value ends up inside a data URL).
std::string image_media_type(std::string_view header) {
  std::string t = to_lower(trimmed(header.substr(0, header.find(';'))));
  // Six characters are "image/" alone, with no subtype. The loop below then keeps out commas,
  // quotes and spaces, which could break the data URL.
  if (t.rfind("image/", 0) != 0 || t.size() == 6) return "";
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '+' || c == '-')) return "";
  return t;
}

// A picture the upstream only linked to: fetched by this server, http(s) only, within the time left and
// the picture size limit, and only when the answer says it is an image.
Picture fetch_linked(const std::string &url, Clock::time_point deadline) {
  auto target = split_url(url);
  if (!target || (target->scheme != "http" && target->scheme != "https")) return failed(502, kNoPicture);
  httplib::Client cli = upstream_client(*target, seconds_left(deadline));
  httplib::Request req;
  req.method = "GET";
  req.path = target->path;
  req.set_header("Accept", "image/*");
  FetchResult r = fetch_bounded(cli, std::move(req), kMaxImageBytes, deadline);
  if (r.outcome == Fetched::TimedOut) return failed(504, kTooSlow);
  if (r.outcome == Fetched::TooLarge) return failed(502, kTooLarge);
  // Any status outside 2xx ends here, a redirect that comes back as the answer included.
  if (r.outcome != Fetched::Ok || r.status < 200 || r.status > 299) {
    std::cerr << "image: the picture's link answered " << r.status << "\n";
    return failed(502, kNoPicture);
  }
  std::string declared = image_media_type(r.content_type);
  if (declared.empty() || r.body.empty()) return failed(502, kNoPicture);
  // The declared type must be an image for the picture to be accepted, but the bytes decide what
  // it is called: JPEG bytes sent as image/png go out as image/jpeg. The declared type stays only
  // when the bytes aren't recognised.
  std::string sniffed = sniff_image_type(r.body);
  return {std::nullopt, std::move(r.body), sniffed.empty() ? declared : sniffed};
}

// The picture of an images answer: data[0].b64_json, or data[0].url fetched here.
Picture picture_of(const Json &answer, Clock::time_point deadline) {
  // Each contains() comes before its [] because reading a missing key of a const Json is
  // undefined. A null or discarded answer isn't an object, so it ends here too.
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array() || answer["data"].empty() ||
      !answer["data"][0].is_object())
    return failed(502, kNoPicture);
  const Json &item = answer["data"][0];
  // Inline data wins when both fields are present; a b64_json that is null or not a string falls
  // through to the url.
  if (item.contains("b64_json") && item["b64_json"].is_string()) {
    std::string text;
    // Base64 may arrive wrapped in lines, so line breaks and spaces are removed before decoding.
    for (char c : item["b64_json"].get_ref<const std::string &>())
      if (c != '\n' && c != '\r' && c != ' ') text += c;
    auto bytes = base64_decode(text);
    if (!bytes || bytes->empty()) return failed(502, kNoPicture);
    // The answer's own limit leaves 64 KiB for the JSON around the base64, so an answer within it
    // can still decode to slightly more than kMaxImageBytes.
    if (bytes->size() > kMaxImageBytes) return failed(502, kTooLarge);
    std::string type = sniff_image_type(*bytes);
    if (type.empty()) {
      // Bytes of no known kind take the type the answer names: "jpg" becomes image/jpeg, "webp"
      // image/webp. A missing format, or one with characters image_media_type refuses, ends as
      // image/png.
      std::string format = answer.contains("output_format") && answer["output_format"].is_string()
                               ? to_lower(answer["output_format"].get<std::string>())
                               : "png";
      type = image_media_type("image/" + (format == "jpg" ? std::string("jpeg") : format));
      if (type.empty()) type = "image/png";
    }
    return {std::nullopt, std::move(*bytes), type};
  }
  if (item.contains("url") && item["url"].is_string()) return fetch_linked(item["url"].get<std::string>(), deadline);
  return failed(502, kNoPicture);
}
}  // namespace

// Counts lead bytes without validating the text: "ñ" (two bytes) adds 1, an emoji of four bytes
// adds 2.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += c >= 0xF0 ? 2 : 1;            // a four-byte sequence is a surrogate pair
  }
  return n;
}

std::string sniff_image_type(std::string_view b) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    // The size test comes first because substr throws when its start lies past the end; input too
    // short for a signature simply doesn't match.
    return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its size, so they are skipped and the format name is read at
  // 8.
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  // The file opens with a four-byte box size, then "ftyp" and the main brand; only that brand is
  // compared, not the compatible ones after it.
  if (starts("ftyp", 4) && (starts("avif", 8) || starts("avis", 8))) return "image/avif";
  return "";
}

ChatAnswer answer_image(const Settings &settings, const std::string &request_body) {
  // Depth is measured on the raw text, before a tree is built from it. The false given to parse
  // turns a syntax error into a discarded value instead of an exception.
  if (!json_depth_within(request_body, kMaxJsonDepth)) return error_answer(400, "La petición no es JSON válido.");
  Json body = Json::parse(request_body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return error_answer(400, "La petición no es JSON válido.");
  if (!body.contains("prompt") || !body["prompt"].is_string())
    return error_answer(400, "Falta la descripción de la imagen (\"prompt\") en la petición.");
  std::string prompt = trim_text(body["prompt"].get<std::string>());
  if (prompt.empty()) return error_answer(400, "Falta la descripción de la imagen (\"prompt\") en la petición.");
  // Measured after trimming, so surrounding blanks don't count: 1000 units pass, 1001 are refused.
  if (utf16_length(prompt) > kMaxImagePromptChars)
    return error_answer(400, "La descripción es demasiado larga (máximo " + std::to_string(kMaxImagePromptChars) +
                                 " caracteres).");
  if (settings.image_upstream.empty()) return error_answer(503, kNotConfigured);
  auto target = upstream_url(settings.image_upstream, "/images/generations");
  if (!target) return error_answer(500, "ARDIL_IMAGE_UPSTREAM no es una dirección válida.");

  // One deadline for making the picture and fetching it, inside the page's own limit.
  auto deadline = Clock::now() + std::chrono::seconds(settings.image_timeout_seconds);
  Json ask;
  // Without a configured model the field is left out, and the choice is the upstream's.
  if (!settings.image_model.empty()) ask["model"] = settings.image_model;
  ask["prompt"] = prompt;
  ask["n"] = 1;
  httplib::Client cli = upstream_client(*target, settings.image_timeout_seconds);
  httplib::Request req;
  req.method = "POST";
  req.path = target->path;
  req.body = ask.dump();
  req.set_header("Content-Type", "application/json");
  // The key goes with this request alone; fetch_linked sets no Authorization header, since a link
  // may lead to another host.
  if (!settings.image_api_key.empty()) req.set_header("Authorization", "Bearer " + settings.image_api_key);
  FetchResult r = fetch_bounded(cli, std::move(req), kMaxImageAnswerBytes, deadline);
  if (r.outcome == Fetched::TimedOut) return error_answer(504, kTooSlow);
  if (r.outcome == Fetched::TooLarge) return error_answer(502, kTooLarge);
  if (r.outcome == Fetched::Unreachable)
    return error_answer(502, "No se pudo conectar con el generador de imágenes configurado.");
  if (r.status < 200 || r.status > 299) {
    std::cerr << "image: the images service answered " << r.status << "\n";
    return error_answer(502, "El generador de imágenes respondió con un error (" + std::to_string(r.status) + ").");
  }
  // An answer nested too deeply becomes a null Json, which picture_of turns into the same 502 as
  // one that doesn't parse.
  Json answer = json_depth_within(r.body, kMaxJsonDepth) ? Json::parse(r.body, nullptr, false) : Json();
  r.body.clear();
  Picture p = picture_of(answer, deadline);
  if (p.failure) return *p.failure;
  Json out;
  out["image"] = "data:" + p.type + ";base64," + base64_encode(p.bytes);
  out["mime"] = p.type;
  out["model"] = settings.image_model.empty() ? Json(nullptr) : Json(settings.image_model);
  return {200, out.dump()};
}

void install_image(httplib::Server &svr, App &app) {
  // The handler holds app by reference, so app must outlive the server.
  svr.Post("/image", with_body(kMaxImageBody, [&app](const httplib::Request &req, httplib::Response &res) {
    // Every picture spends the operator's credit: only our own pages, only a signed-in user whose session
    // still exists, and a bounded number per user.
    if (!from_our_pages(app, req, res, "Este servidor no atiende peticiones de imágenes de otros sitios.")) return;
    std::string uid;
    try {
      uid = auth_detail::require_user(app, req).user.id;
    } catch (const auth_detail::AuthFail &) {
      res.set_header("WWW-Authenticate", "Bearer");
      return send_answer(res, error_answer(401, "Tu sesión ha caducado. Vuelve a iniciar sesión para crear imágenes."));
    }
    // Keyed by user id, so it has to follow require_user. It also precedes answer_image, so a
    // request later refused for its prompt has passed through this budget too.
    if (!app.limiter.allow("image", uid, app.settings.rate_image_per_minute, 60))
      return send_answer(res, error_answer(429, "Has pedido muchas imágenes seguidas. Espera un momento y vuelve a intentarlo."));
    send_answer(res, answer_image(app.settings, req.body));
  }));
}

}  // namespace ardil
