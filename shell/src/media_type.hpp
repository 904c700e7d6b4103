// Media types of the application origin's responses: file signatures first, then the path's extension.
#pragma once

#include <string_view>

namespace ardil {

// The media type of a file signature found at the start of `bytes`, or empty when none matches.
std::string_view sniff_media_type(std::string_view bytes);

// The media type for the text after the last "." of `path` (text/html when there is none or it is unknown).
std::string_view media_type_for_extension(std::string_view path);

// The type served: a path ending in ".svg" skips the signatures; a signature giving text/plain is ignored.
std::string_view media_type(std::string_view bytes, std::string_view path);

}  // namespace ardil
