// /image: a picture made from a signed-in user's description by the OpenAI-compatible images endpoint the
// operator configured (ARDIL_IMAGE_UPSTREAM), answered to the page as {image: data URL, mime, model}.
// A picture the upstream only links to is fetched here, so the page never loads an outside address;
// without an upstream the answer says plainly that image creation is not configured.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

#include "chat.hpp"
#include "settings.hpp"

namespace ardil {

struct App;

// Answers one /image request body (already read, its sender already admitted); never throws.
ChatAnswer answer_image(const Settings &settings, const std::string &request_body);

// The media type that picture bytes announce in their first bytes ("image/png"…); empty when unknown.
std::string sniff_image_type(std::string_view bytes);

// The length of UTF-8 text in UTF-16 code units, the unit the page counts a description's length in.
std::size_t utf16_length(std::string_view utf8);

void install_image(httplib::Server &svr, App &app);

}  // namespace ardil
