// Encodings, time texts, query-string decoding, URLs and trimming.
#include <gtest/gtest.h>

#include "util.hpp"

using namespace ardil;

// Compares the text helpers with literal inputs and outputs, mostly as tables whose rows print
// their input when they fail. The encoders and decoders are checked against fixed texts, so two
// errors that cancel out in a round trip would still show. Refusals appear as an empty optional or
// false. The tests share no state and can run in any order.
TEST(Base64, RoundTripsInBothAlphabets) {
  struct {
    std::string bytes, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.std) << c.std;
    EXPECT_EQ(base64_encode(c.bytes, true, false), c.url) << c.url;
    EXPECT_EQ(base64_decode(c.std).value(), c.bytes) << c.std;
    EXPECT_EQ(base64_decode(c.url, true).value(), c.bytes) << c.url;
  }
  EXPECT_FALSE(base64_decode("a$bc"));
  // The alphabets do not mix: the text that decodes to fb ff fe with the URL flag set has to be
  // refused without it.
  EXPECT_FALSE(base64_decode("-__-", false));
}

TEST(Time, FormatsWithMicrosecondsThatSortAsText) {
  EXPECT_EQ(format_time_pg(1773480413589793), "2026-03-14T09:26:53.589793+00:00");
  EXPECT_EQ(format_time_z(1773480413000001), "2026-03-14T09:26:53.000001Z");
  // The pair straddles a second, 00.999999 against 01.000000. Zero-padded fields of fixed width
  // make text order equal time order.
  EXPECT_LT(format_time_pg(999999), format_time_pg(1000000));
}

TEST(Time, ParsesTheFormsClientsSend) {
  // An offset is subtracted, so 10:26:53.5+01:00 is 09:26:53.5 UTC. A text without an offset
  // counts as UTC, and a bare date as its midnight. A seventh fraction digit is cut off, not
  // rounded: .1234567 gives 123456 microseconds.
  struct {
    const char *text;
    std::optional<int64_t> micros;
  } cases[] = {
      {"2026-03-14T09:26:53.589793+00:00", 1773480413589793},
      {"2026-03-14T09:26:53.589793Z", 1773480413589793},
      {"2026-03-14 10:26:53.5+01:00", 1773480413500000},
      {"2026-03-14T09:26:53", 1773480413000000},
      {"2026-03-14", 1773446400000000},
      {"2026-03-14T09:26:53.1234567Z", 1773480413123456},
      {"2026-13-14T09:26:53Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-03-14T09:26:53+0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_time(c.text), c.micros) << c.text;
}

TEST(Time, UniqueClockNeverRepeats) {
  int64_t prev = now_micros_unique();
  for (int i = 0; i < 10000; ++i) {
    int64_t t = now_micros_unique();
    // Strictly greater, because calls this close together can fall in the same microsecond.
    ASSERT_GT(t, prev);
    prev = t;
  }
}

TEST(Query, DecodesAsTheBrowserFormEncoderWrites) {
  auto p = parse_query("select=id%2Ctitle&note=eq.a+b&t=eq.2024-01-01T00%3A00%3A00%2B00%3A00&flag&bad=%zz&=x");
  // The sixth pair is "=x", kept although its name is empty. This is an ASSERT because the lines
  // below index into p.
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"select", "id,title"}));
  EXPECT_EQ(p[1].second, "eq.a b");
  EXPECT_EQ(p[2].second, "eq.2024-01-01T00:00:00+00:00");
  EXPECT_EQ(p[3], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(p[4].second, "%zz");
  EXPECT_EQ(form_encode("a b+c/é"), "a+b%2Bc%2F%C3%A9");
}

TEST(Ids, UuidsAreVersion4AndRecognised) {
  std::string id = uuid_v4();
  EXPECT_TRUE(is_uuid(id));
  // Index 14 is the first digit of the third group: 8 digits, a dash, 4 digits and a dash come
  // before it.
  EXPECT_EQ(id[14], '4');
  EXPECT_FALSE(is_uuid("abc"));
  EXPECT_FALSE(is_uuid("6481a5c1-3d37-4a56-9f6a-bee08c55496g"));
  EXPECT_TRUE(is_uuid("6481A5C1-3D37-4A56-9F6A-BEE08C554965"));
  EXPECT_NE(uuid_v4(), uuid_v4());
  EXPECT_EQ(random_digits(6).size(), 6u);
}

TEST(Json, DepthIsMeasuredOutsideStrings) {
  EXPECT_TRUE(json_depth_within(R"({"a":[[1]]})", 3));
  EXPECT_FALSE(json_depth_within(R"({"a":[[1]]})", 2));
  // The escaped quote does not end the string, so the brackets after it still do not count and the
  // depth stays 1.
  EXPECT_TRUE(json_depth_within(R"({"a":"[[[[[[\"[[["})", 1));
  EXPECT_FALSE(json_depth_within(std::string(100000, '['), kMaxJsonDepth));
}

TEST(Email, AcceptsAddressesAndRefusesOtherText) {
  for (const char *ok : {"ana@example.com", "a.b+c@sub.example.es", "x@localhost"}) EXPECT_TRUE(valid_email(ok)) << ok;
  for (const char *bad : {"", "ana", "ana@", "@example.com", "ana @example.com", "ana@-example.com"})
    EXPECT_FALSE(valid_email(bad)) << bad;
}

TEST(Url, SplitsIntoSchemeHostPortAndPath) {
  struct {
    const char *url;
    bool ok;
    const char *scheme = "", *host = "", *port = "", *origin = "", *path = "";  // for the refused ones: unread
  } cases[] = {
      {"https://Ardil.Example/app?x=1", true, "https", "ardil.example", "443", "https://Ardil.Example", "/app?x=1"},
      {"http://localhost:8787", true, "http", "localhost", "8787", "http://localhost:8787", "/"},
      {"http://[::1]:9000/v1", true, "http", "[::1]", "9000", "http://[::1]:9000", "/v1"},
      {"https://ardil.example.evil.com/", true, "https", "ardil.example.evil.com", "443", "https://ardil.example.evil.com", "/"},
      {"http://h?q", true, "http", "h", "80", "http://h", "/?q"},
      {"https://ardil.example@evil.com/", false},
      {"https://host:80x/", false},
      {"no-scheme.example/x", false},
      {"https:///path", false},
  };
  for (const auto &c : cases) {
    auto p = split_url(c.url);
    ASSERT_EQ(bool(p), c.ok) << c.url;
    if (!p) continue;
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
    EXPECT_EQ(p->origin, c.origin) << c.url;
    EXPECT_EQ(p->path, c.path) << c.url;
  }
}

TEST(Text, TrimsWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimmed(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimmed("   "), "");
  EXPECT_EQ(trim_text("x"), "x");
}
