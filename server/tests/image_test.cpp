// /image's own rules without the network: which bytes are which picture, how a description is measured,
// and what is refused before any upstream is asked.
#include <gtest/gtest.h>

#include "image.hpp"

using namespace ardil;

TEST(Image, SniffsPicturesByTheirFirstBytes) {
  struct {
    std::string bytes;
    const char *type;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\0\x1c" "ftypavif", 12), "image/avif"},
      {"<svg xmlns=", ""},
      {"<html>", ""},
      {"", ""},
      {"\x89PN", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(sniff_image_type(c.bytes), c.type) << "bytes: " << c.bytes;
}

TEST(Image, MeasuresDescriptionsInUtf16CodeUnitsAsThePageDoes) {
  EXPECT_EQ(utf16_length("gato"), 4u);
  EXPECT_EQ(utf16_length("acuarela en la Luna, ñandú"), 26u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x90\xB1"), 2u);  // one emoji is a surrogate pair
  EXPECT_EQ(utf16_length("\xE7\x8C\xAB"), 1u);      // a CJK character is one unit
}

TEST(Image, RefusesBadRequestsBeforeAskingAnyone) {
  Settings s;
  s.image_upstream = "http://127.0.0.1:9/v1";  // nothing listens there: reaching it would fail differently
  std::string longest(1000, 'a'), over(1001, 'a');
  std::string emoji_over;
  for (int i = 0; i < 501; ++i) emoji_over += "\xF0\x9F\x90\xB1";
  struct {
    std::string body;
    int status;
    const char *says;
  } cases[] = {
      {"no es json", 400, "JSON"},
      {"[]", 400, "JSON"},
      {R"({})", 400, "prompt"},
      {R"({"prompt":42})", 400, "prompt"},
      {R"({"prompt":"   "})", 400, "prompt"},
      {R"({"prompt":")" + over + R"("})", 400, "máximo 1000 caracteres"},
      {R"({"prompt":")" + emoji_over + R"("})", 400, "máximo 1000 caracteres"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    ChatAnswer a = answer_image(s, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(Json::parse(a.body)["error"].get<std::string>().find(c.says), std::string::npos) << a.body;
  }
  Settings none;
  ChatAnswer a = answer_image(none, R"({"prompt":")" + longest + R"("})");
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(Json::parse(a.body)["error"].get<std::string>().find("no está configurada"), std::string::npos);
}
