// Media types: signatures first (except for .svg and text/plain), then the extension table.
#include <gtest/gtest.h>

#include "media_type.hpp"
#include "test_support.hpp"

namespace ardil {
namespace {

// Feeds media_type pairs of content and path and compares the type it returns. The rows are
// ordered by the rule they exercise: binary signatures, markup found in the content, then the
// extension, and last the paths whose extension is unknown or absent, which give text/html.
// Several rows pair content with a misleading name to show which of the two decides.
TEST(MediaType, SignaturesThenExtension) {
  struct Row {
    std::string bytes;
    const char* path;
    const char* type;
  };
  const std::string html = "<!DOCTYPE html>\n<html lang=\"es\">";
  // Rows with embedded NULs give their length, as a plain literal would be cut at the first one.
  // The ftyp literal is split after \x18 because the "f" would otherwise be read as another hex
  // digit. "<divx>" stays text/plain since a tag name must end where "div" does.
  const Row rows[] = {
      {testing::kPng, "logo.png", "image/png"},
      {testing::kPng, "logo.js", "image/png"},                 // the signature wins over the extension
      {testing::kPng, "logo.svg", "image/svg+xml"},            // .svg skips the signatures
      {"\xFF\xD8\xFF\xE0rest", "a", "image/jpeg"},
      {"GIF89a....", "a", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "a", "image/webp"},
      {"%PDF-1.7", "a", "application/pdf"},
      {std::string("PK\3\4rest", 8), "a", "application/zip"},
      {"wOF2rest", "a", "font/woff2"},
      {std::string("\0asm\1\0\0\0", 8), "a", "application/wasm"},
      {std::string("\0\0\0\x18" "ftypmp42", 12), "x.bin", "video/mp4"},
      {"OggS....", "a", "audio/ogg"},
      {html, "index.html", "text/html"},
      {html, "index.js", "text/html"},                         // fallback page under a script's name
      {"  \n<HTML>", "x.css", "text/html"},
      {"<div class=x>", "x.txt", "text/html"},
      {"<divx>", "x.txt", "text/plain"},
      {"<?xml version=\"1.0\"?>", "feed.json", "text/xml"},
      {"<?xml version=\"1.0\"?><svg/>", "icon.svg", "image/svg+xml"},
      {"self.skipWaiting()", "sw.js", "text/javascript"},
      {"export {}", "m.mjs", "text/javascript"},
      {"{\"name\":\"Ardil IA\"}", "manifest.json", "application/json"},
      {"{}", "a.jsonld", "application/ld+json"},
      {"body{}", "a.css", "text/css"},
      {"body{}", "a.less", "text/css"},
      {"body{}", "a.sass", "text/css"},
      {"body{}", "a.styl", "text/css"},
      {"a,b", "a.csv", "text/csv"},
      {"hello", "a.txt", "text/plain"},
      {"hello", "a.bin", "application/octet-stream"},
      {"hello", "a.ico", "image/vnd.microsoft.icon"},
      {"hello", "a.mp4", "video/mp4"},
      {"hello", "a.rtf", "application/rtf"},
      {"hello", "a.unknown", "text/html"},
      {"hello", "condiciones-del-servicio", "text/html"},      // no "."
      {"hello", "v1.2/page", "text/html"},                     // text after the last "."
      {"", "", "text/html"},
  };
  for (const Row& r : rows) {
    // The first 8 bytes identify a row whose path is repeated, and substr accepts the shorter and
    // empty contents too.
    SCOPED_TRACE(std::string(r.path) + " " + r.bytes.substr(0, 8));
    EXPECT_EQ(media_type(r.bytes, r.path), r.type);
  }
}

}  // namespace
}  // namespace ardil
