// File signatures (magic numbers) and the extension table of the application origin.
#include "media_type.hpp"

#include <array>
#include <cctype>

namespace ardil {
namespace {

using Matcher = bool (*)(std::string_view);

// substr clamps to the input's length, so input shorter than the prefix compares unequal instead
// of being read past its end.
bool starts(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }
// The size test has to come first, because substr throws when the offset lies beyond the end. The
// tar check, "ustar" at 257, therefore needs at least 262 bytes.
bool at(std::string_view b, std::size_t offset, std::string_view s) {
  return b.size() >= offset + s.size() && b.substr(offset, s.size()) == s;
}

// Opening markup of an HTML document: optional leading white space, then one of the usual first tags
// (case-insensitive) followed by a space or ">".
bool is_html(std::string_view b) {
  // Letters here must be upper case, since only the input is converted before comparing.
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  const std::string_view rest = b.substr(i);
  for (std::string_view tag : kTags) {
    // A tag needs one more byte after it for the delimiter test below, so input that ends right
    // after the tag does not count.
    if (rest.size() <= tag.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) {
      // The cast keeps bytes of 0x80 and above from reaching toupper as negative values, which is
      // undefined behaviour.
      same = std::toupper(static_cast<unsigned char>(rest[k])) == tag[k];
    }
    // The delimiter stops a short tag from claiming a longer one: "<body>" agrees with "<B" but is
    // followed by "o", so the loop goes on until "<BODY" matches with ">" after it.
    if (same && (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) return true;
  }
  return false;
}

bool is_xml(std::string_view b) {
  std::size_t i = 0;
  // A UTF-8 byte order mark takes three bytes, and the declaration is then expected directly after
  // it; unlike is_html, no white space is skipped.
  if (starts(b, "\xEF\xBB\xBF")) i = 3;
  return at(b, i, "<?xml ");
}

// Lambdas without captures convert to the plain function pointer, which lets the table be
// constexpr. Signatures containing a zero byte are given an explicit length, because a view made
// from a bare literal would end at that byte.
struct Signature {
  Matcher match;
  std::string_view type;
};

// In order: images, video, audio, fonts, documents, archives, application formats, markup.
constexpr std::array<Signature, 34> kSignatures = {{
    {[](std::string_view b) { return starts(b, "\x89PNG\r\n\x1A\n"); }, "image/png"},
    {[](std::string_view b) { return starts(b, "\xFF\xD8\xFF"); }, "image/jpeg"},
    {[](std::string_view b) { return starts(b, "GIF87a") || starts(b, "GIF89a"); }, "image/gif"},
    {[](std::string_view b) { return starts(b, "RIFF") && at(b, 8, "WEBP"); }, "image/webp"},
    {[](std::string_view b) { return at(b, 4, "ftypavif") || at(b, 4, "ftypavis"); }, "image/avif"},
    {[](std::string_view b) { return at(b, 4, "ftypheic") || at(b, 4, "ftypheix") || at(b, 4, "ftypmif1"); },
     "image/heif"},
    {[](std::string_view b) { return starts(b, "BM") && b.size() > 14; }, "image/bmp"},
    {[](std::string_view b) { return starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4)); },
     "image/tiff"},
    {[](std::string_view b) { return starts(b, std::string_view("\0\0\1\0", 4)); }, "image/vnd.microsoft.icon"},
    {[](std::string_view b) { return at(b, 4, "ftypqt"); }, "video/quicktime"},
    {[](std::string_view b) { return at(b, 4, "ftyp"); }, "video/mp4"},
    {[](std::string_view b) { return starts(b, "\x1A\x45\xDF\xA3") && b.find("webm") != b.npos; }, "video/webm"},
    {[](std::string_view b) { return starts(b, "\x1A\x45\xDF\xA3"); }, "video/x-matroska"},
    {[](std::string_view b) { return starts(b, "RIFF") && at(b, 8, "AVI "); }, "video/x-msvideo"},
    {[](std::string_view b) { return starts(b, "ID3") || starts(b, "\xFF\xFB") || starts(b, "\xFF\xF3"); },
     "audio/mpeg"},
    {[](std::string_view b) { return starts(b, "OggS"); }, "audio/ogg"},
    {[](std::string_view b) { return starts(b, "fLaC"); }, "audio/x-flac"},
    {[](std::string_view b) { return starts(b, "RIFF") && at(b, 8, "WAVE"); }, "audio/x-wav"},
    {[](std::string_view b) { return starts(b, "wOFF"); }, "font/woff"},
    {[](std::string_view b) { return starts(b, "wOF2"); }, "font/woff2"},
    {[](std::string_view b) { return starts(b, std::string_view("\0\1\0\0\0", 5)); }, "font/ttf"},
    {[](std::string_view b) { return starts(b, "OTTO"); }, "font/otf"},
    {[](std::string_view b) { return starts(b, "%PDF"); }, "application/pdf"},
    {[](std::string_view b) { return starts(b, "{\\rtf"); }, "application/rtf"},
    {[](std::string_view b) { return starts(b, "PK\3\4") || starts(b, "PK\5\6"); }, "application/zip"},
    {[](std::string_view b) { return starts(b, "\x1F\x8B"); }, "application/gzip"},
    {[](std::string_view b) { return starts(b, "BZh"); }, "application/x-bzip2"},
    {[](std::string_view b) { return starts(b, "\xFD" "7zXZ"); }, "application/x-xz"},
    {[](std::string_view b) { return starts(b, "7z\xBC\xAF\x27\x1C"); }, "application/x-7z-compressed"},
    {[](std::string_view b) { return starts(b, "Rar!\x1A\x07"); }, "application/vnd.rar"},
    {[](std::string_view b) { return at(b, 257, "ustar"); }, "application/x-tar"},
    {[](std::string_view b) { return starts(b, std::string_view("\0asm", 4)); }, "application/wasm"},
    {is_html, "text/html"},
    {is_xml, "text/xml"},
}};

}  // namespace

std::string_view sniff_media_type(std::string_view bytes) {
  // The first match wins, so narrow signatures must stand before broad ones: "ftypqt" and the avif
  // and heic brands precede the bare "ftyp" of MP4, and the webm test precedes the Matroska one
  // that shares its first four bytes.
  for (const Signature& s : kSignatures) {
    if (s.match(bytes)) return s.type;
  }
  return {};
}

std::string_view media_type_for_extension(std::string_view path) {
  // The search covers the whole path, not just its last segment: "/v1.2/page" yields "2/page",
  // which is in no row and so becomes text/html.
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string_view ext = path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr std::array<Row, 16> kTable = {{
      {"bin", "application/octet-stream"}, {"css", "text/css"},        {"less", "text/css"},
      {"sass", "text/css"},                {"styl", "text/css"},       {"csv", "text/csv"},
      {"html", "text/html"},               {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},           {"mjs", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"},   {"mp4", "video/mp4"},       {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},            {"txt", "text/plain"},
  }};
  // The comparison is case-sensitive, so "css" is found but "CSS" falls through to text/html, as
  // does the empty extension of a path ending in a dot.
  for (const Row& r : kTable) {
    if (r.ext == ext) return r.type;
  }
  return "text/html";
}

std::string_view media_type(std::string_view bytes, std::string_view path) {
  // An SVG file may open with an XML declaration, which the signatures would report as text/xml;
  // going by the path keeps it image/svg+xml.
  const bool svg = path.size() >= 4 && path.substr(path.size() - 4) == ".svg";
  if (!svg) {
    const std::string_view sniffed = sniff_media_type(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  // Reached by formats without a signature, such as style sheets and scripts: "/app.css" with
  // ordinary rules matches nothing above and gets text/css from its extension.
  return media_type_for_extension(path);
}

}  // namespace ardil
