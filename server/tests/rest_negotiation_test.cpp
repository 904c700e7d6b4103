// Prefer and Accept as the REST server reads them: one header or several, unknown and malformed values
// ignored, q values ordering the media types, and the refusal that names what was asked for.
#include <gtest/gtest.h>

#include "rest_negotiation.hpp"

using namespace ardil;

// Parses header text into Prefer and Media values and checks what the server would report back
// from them. parse_prefer takes a list of header values and skips what it cannot use, so it has no
// error side, whereas choose_media gives either a Media or a RestError. The results then go
// through preference_applied and media_content_type, which write the response text. Those strings
// are compared whole, so their order and spacing are fixed here.
TEST(Prefer, ReadsEveryPreferenceFromOneOrSeveralHeaders) {
  Prefer p = parse_prefer({"return=representation, count=exact", "handling=strict", "max-affected=3",
                           "tx=rollback", "resolution=merge-duplicates"});
  EXPECT_EQ(p.ret, "representation");
  EXPECT_EQ(p.count, "exact");
  EXPECT_TRUE(p.strict());
  ASSERT_TRUE(p.max_affected);
  EXPECT_EQ(*p.max_affected, 3);
  EXPECT_EQ(p.tx, "rollback");
  EXPECT_EQ(p.resolution, "merge-duplicates");
  // The report has its own fixed order: resolution was sent last and comes first. The tx
  // preference was read as rollback but is not listed.
  EXPECT_EQ(preference_applied(p),
            "resolution=merge-duplicates, return=representation, count=exact, handling=strict, max-affected=3");
}

// A value is taken whole or not at all: "1x" is not read as 1, and a number too large for 64 bits
// leaves max_affected unset instead of being cut to fit. A bad preference does not spoil its
// neighbours, as handling=strict still counts beside max-affected=-1.
TEST(Prefer, IgnoresUnknownAndMalformedValues) {
  struct {
    const char *header;
    bool strict;
    bool has_max;
    const char *count;
  } cases[] = {
      {"handling=lenient, max-affected=1", false, true, ""},
      {"max-affected=-1, handling=strict", true, false, ""},
      {"max-affected=1x", false, false, ""},
      {"max-affected=99999999999999999999999", false, false, ""},
      {"count=all, frobnicate=yes, ,,=, return", false, false, ""},
      {"  count=planned  ", false, false, "planned"},
  };
  for (const auto &c : cases) {
    Prefer p = parse_prefer({c.header});
    EXPECT_EQ(p.strict(), c.strict) << c.header;
    EXPECT_EQ(p.max_affected.has_value(), c.has_max) << c.header;
    EXPECT_EQ(p.count, c.count) << c.header;
  }
  // Lenient handling is not reported as applied, and neither is a limit it does not enforce.
  EXPECT_EQ(preference_applied(parse_prefer({"handling=lenient, max-affected=1"})), "");
}

TEST(Accept, ChoosesTheFirstProducibleTypeByQuality) {
  struct {
    const char *accept;
    bool object;
    bool strip;
    const char *type;
  } cases[] = {
      {"", false, false, "application/json; charset=utf-8"},
      {"*/*", false, false, "application/json; charset=utf-8"},
      {"application/json, text/plain, */*", false, false, "application/json; charset=utf-8"},
      {"application/vnd.pgrst.object+json", true, false, "application/vnd.pgrst.object+json; charset=utf-8"},
      {"application/vnd.pgrst.object+json;nulls=stripped", true, true,
       "application/vnd.pgrst.object+json; nulls=stripped; charset=utf-8"},
      {"application/vnd.pgrst.array+json;nulls=stripped", false, true,
       "application/vnd.pgrst.array+json; nulls=stripped; charset=utf-8"},
      {"text/csv, application/json;q=0.5", false, false, "application/json; charset=utf-8"},
      {"application/json;q=0.2, application/vnd.pgrst.object+json;q=0.9", true, false,
       "application/vnd.pgrst.object+json; charset=utf-8"},
  };
  for (const auto &c : cases) {
    auto r = choose_media(c.accept);
    // This must be an ASSERT: the std::get below would throw on an error value.
    ASSERT_TRUE(std::holds_alternative<Media>(r)) << c.accept;
    const Media &m = std::get<Media>(r);
    EXPECT_EQ(m.object, c.object) << c.accept;
    EXPECT_EQ(m.strip_nulls, c.strip) << c.accept;
    EXPECT_EQ(media_content_type(m), c.type) << c.accept;
  }
}

// A quality of 0 rules a type out, so even application/json is refused when it is asked for that
// way.
TEST(Accept, RefusesWhatItCannotMakeNamingWhatWasAsked) {
  struct {
    const char *accept;
    const char *named;
  } cases[] = {
      {"text/csv", "text/csv"},
      {"application/geo+json", "application/geo+json"},
      {"application/vnd.pgrst.plan+json; for=\"application/json\"", "application/vnd.pgrst.plan+json;for=\"application/json\""},
      {"application/json;q=0", "application/json"},
      {"text/csv;q=0.9, image/png", "text/csv, image/png"},
  };
  for (const auto &c : cases) {
    auto r = choose_media(c.accept);
    ASSERT_TRUE(std::holds_alternative<RestError>(r)) << c.accept;
    const RestError &e = std::get<RestError>(r);
    EXPECT_EQ(e.status, 406);
    EXPECT_EQ(e.code, "PGRST107");
    // The message lists the types in the order asked, joined by a comma and a blank. The q value
    // is left out, but other parameters stay, with the blank after the semicolon removed:
    // "plan+json; for=" becomes "plan+json;for=".
    EXPECT_EQ(e.message, std::string("None of these media types are available: ") + c.named);
  }
}
