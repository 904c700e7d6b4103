// The application origin's request service against a small table: every path rule, fallback and failure.
#include <gtest/gtest.h>

#include "serve.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace ardil {
namespace {

// Runs serve_request against small in-memory Brotli tables and compares status, body and headers
// with what a client should see, then checks table lookup, stream expansion, percent decoding,
// lossy UTF-8 and URI splitting on their own. Tables come from a TableBuilder, which owns the keys
// and streams the AssetTable points into, so the builder has to outlive the table made from it.
// The loops over rows add a trace with the input, so a failure names the row it came from.
const std::string kIndex = "<!DOCTYPE html><html><title>Ardil IA</title></html>";
const std::string kOrigin = "http://localhost:8787";

// The keys are chosen so that the rules can be told apart: /about exists only as /about.html, and
// /docs only as /docs/index.html. With no /docs.html in the table, these cases do not settle which
// of the two suffixes wins when both would match.
testing::TableBuilder full_table() {
  testing::TableBuilder b;
  b.add("/index.html", kIndex)
      .add("/logo.png", testing::kPng)
      .add("/sw.js", "self.addEventListener('install', () => self.skipWaiting());")
      .add("/manifest.json", R"({"name":"Ardil IA"})")
      .add("/about.html", "<p>about</p>")
      .add("/docs/index.html", "<p>docs</p>")
      .add("/icon.svg", "<?xml version=\"1.0\"?><svg/>")
      .add("/café.txt", "accented");
  return b;
}

// The body is a std::string because kPng contains zero bytes; held as a const char* and turned
// back into a string, it would be cut at the first one.
struct Case {
  const char* request;
  std::string body;
  const char* type;
};

TEST(ServeRequest, PathRules) {
  const auto builder = full_table();
  const AssetTable table = builder.table();
  const Case cases[] = {
      {"", kIndex, "text/html"},
      {"/", kIndex, "text/html"},
      {"/index", kIndex, "text/html"},                       // path + ".html"
      {"/index.html", kIndex, "text/html"},
      {"/chat/123", kIndex, "text/html"},                    // last rule
      {"/condiciones-del-servicio", kIndex, "text/html"},
      {"/politica-de-privacidad/", kIndex, "text/html"},
      {"/logo.png", testing::kPng, "image/png"},
      {"/logo.png/", testing::kPng, "image/png"},            // one trailing slash dropped
      {"/%6Cogo.png", testing::kPng, "image/png"},           // percent-encoded
      {"/%6cogo.png", testing::kPng, "image/png"},
      {"/logo.png?v=2#top", testing::kPng, "image/png"},     // query and fragment ignored
      {"ardil://localhost/logo.png?v=2", testing::kPng, "image/png"},
      {"ardil://localhost", kIndex, "text/html"},
      {"ardil://localhost/", kIndex, "text/html"},
      {"/Logo.png", kIndex, "text/html"},                    // keys match exactly
      {"/sw.js", "self.addEventListener('install', () => self.skipWaiting());", "text/javascript"},
      {"/manifest.json", R"({"name":"Ardil IA"})", "application/json"},
      {"/about", "<p>about</p>", "text/html"},
      {"/docs", "<p>docs</p>", "text/html"},                 // path + "/index.html"
      {"/docs/", "<p>docs</p>", "text/html"},
      {"/icon.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},  // .svg skips the signatures
      {"/caf%C3%A9.txt", "accented", "text/plain"},
      {"/missing.css", kIndex, "text/html"},                 // fallback bytes are sniffed as HTML
      {"/missing.js", kIndex, "text/html"},
      {"/%FF%FE.png", kIndex, "text/html"},                  // invalid UTF-8 → U+FFFD, no match
      {"/%zz", kIndex, "text/html"},
      {"//", kIndex, "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const HttpResponse r = serve_request(table, c.request, kOrigin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(r.header("Content-Security-Policy"), "");
    // The lookup above gives an empty string for the policy header; the count of two shows that
    // nothing beyond the content type and the allowed origin was sent.
    EXPECT_EQ(r.headers.size(), 2u);
  }
}

TEST(ServeRequest, WithoutIndexAMissingPathIs500PlainText) {
  testing::TableBuilder b;
  b.add("/logo.png", testing::kPng);
  const HttpResponse r = serve_request(b.table(), "/no/such/page", kOrigin);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  // The search text leaves out the leading slash, so the check holds whether or not the message
  // keeps it.
  EXPECT_NE(r.body.find("no/such/page"), std::string::npos);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
}

TEST(ServeRequest, StreamThatDoesNotExpandIs500) {
  testing::TableBuilder b;
  // The key is present, so the lookup succeeds and the 500 has to come from expansion. The 40 is
  // only the recorded expanded size, which these bytes never reach.
  b.add_raw("/index.html", "this is not brotli", 40);
  const HttpResponse r = serve_request(b.table(), "/", kOrigin);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
}

TEST(AssetTable, GetExpandsExactlyOrGivesNothing) {
  const auto builder = full_table();
  const AssetTable table = builder.table();
  EXPECT_EQ(table.get("/index.html"), kIndex);
  // The table matches whole keys only. The same /index gets the index page from serve_request, so
  // the suffix and fallback rules sit above this call.
  EXPECT_FALSE(table.get("/index").has_value());
  EXPECT_FALSE(table.get("index.html").has_value());

  testing::TableBuilder wrong;  // recorded size differs from what the stream gives
  wrong.add("/a", "abcdef");
  AssetTable t = wrong.table();
  const Asset* a = t.find("/a");
  ASSERT_NE(a, nullptr);
  // The stream expands to 6 bytes, so a stated size of 5 is too small and 7 too large. Both give
  // no value rather than a cut or padded result.
  EXPECT_FALSE(brotli_expand(a->data, a->size, 5).has_value());
  EXPECT_FALSE(brotli_expand(a->data, a->size, 7).has_value());
  EXPECT_EQ(brotli_expand(a->data, a->size, 6), "abcdef");
}

TEST(Text, PercentDecodeAndLossyUtf8) {
  struct Row {
    std::string in, decoded_lossy;
  };
  // A percent sign without two hex digits after it stays as text. In the row where A follows a cut
  // sequence, the expected literal is split in two, because the compiler would otherwise read that
  // A as part of the hex escape.
  const Row rows[] = {
      {"abc", "abc"},
      {"%41%42", "AB"},
      {"%", "%"},
      {"%4", "%4"},
      {"%G1", "%G1"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%C3", "a\xEF\xBF\xBD"},                         // truncated sequence
      {"%E2%82", "\xEF\xBF\xBD"},                         // one replacement for a maximal subpart
      {"%E2%82A", "\xEF\xBF\xBD" "A"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(utf8_lossy(percent_decode(r.in)), r.decoded_lossy);
  }
}

TEST(Text, UriPath) {
  EXPECT_EQ(uri_path("ardil://localhost/a/b?x=1#f"), "/a/b");
  // An authority with no path gives an empty string, not a slash, which is why the request table
  // above also has an empty request.
  EXPECT_EQ(uri_path("ardil://localhost"), "");
  EXPECT_EQ(uri_path("ardil://localhost?x"), "");
  EXPECT_EQ(uri_path("/a?b"), "/a");
  // The text starts with a slash, so the later :// is part of the path and not the end of a
  // scheme.
  EXPECT_EQ(uri_path("/x://y"), "/x://y");
}

}  // namespace
}  // namespace ardil
