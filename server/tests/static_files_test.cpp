// Static files: Accept-Encoding negotiation, the stored brotli/gzip forms decoding to the file's bytes, and
// a file changed on disk read again.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "static_files.hpp"

using namespace ardil;

namespace {
// Checks the choice of a coding as a plain table, then runs StaticFiles over real files in a
// temporary folder. The stored gzip and brotli forms are decoded with zlib and the brotli library
// themselves, so the result does not rest on the server's own code. One StaticFiles object serves
// all the lookups, because what it remembers from an earlier get is part of what is tested.
std::string gunzip(const std::string &in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // Everything is inflated in one call, so the buffer must hold the whole text: 20 times the input
  // plus 64 bytes. Text that shrinks more than that would not reach Z_STREAM_END.
  std::string out(in.size() * 20 + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

std::string unbrotli(const std::string &in, std::size_t size) {
  std::string out(size, '\0');
  // n goes in as the room available and comes back as the number of bytes written, so size must be
  // at least the decoded length.
  std::size_t n = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t *>(in.data()), &n,
                                    reinterpret_cast<uint8_t *>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(n);
  return out;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
}  // namespace

TEST(PickCoding, FollowsAcceptEncoding) {
  struct Case {
    const char *offer;
    bool br, gzip;
    const char *want;
  };
  // On equal quality br wins whatever its place in the header, but a higher q for gzip beats it. A
  // coding is picked only if its stored form exists, so "br" with only gzip at hand gives the
  // empty string, meaning the plain bytes.
  const Case cases[] = {
      {"gzip, deflate, br", true, true, "br"},
      {"gzip, deflate, br", false, true, "gzip"},
      {"gzip, deflate, br", false, false, ""},
      {"br", true, true, "br"},
      {"br", false, true, ""},
      {"gzip", true, true, "gzip"},
      {"x-gzip", true, true, "gzip"},
      {"br;q=0, gzip", true, true, "gzip"},
      {"br;q=0", true, true, ""},
      {"gzip;q=1.0, br;q=0.5", true, true, "gzip"},
      {"GZIP , BR", true, true, "br"},
      {"*", true, true, "br"},
      {"*;q=0", true, true, ""},
      {"identity", true, true, ""},
      {"", true, true, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(pick_coding(c.offer, c.br, c.gzip), c.want) << c.offer;
}

TEST(StaticFiles, StoredFormsDecodeToTheBytesAndAChangeIsReadAgain) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("ardil-static-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "app.js").string();
  std::string text;
  for (int i = 0; i < 200; i++) text += "const valor" + std::to_string(i) + " = 'árbol y acción';\n";
  write_file(path, text);

  StaticFiles files;
  auto first = files.get(path, "text/javascript; charset=utf-8");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->plain, text);
  ASSERT_FALSE(first->br.empty());
  ASSERT_FALSE(first->gzip.empty());
  EXPECT_LT(first->br.size(), text.size());
  EXPECT_EQ(unbrotli(first->br, text.size()), text);
  EXPECT_EQ(gunzip(first->gzip), text);
  EXPECT_EQ(files.get(path, "text/javascript; charset=utf-8"), first) << "an unchanged file was compressed again";

  // The extra line changes the length as well, so the two versions differ in size even if both
  // writes get the same timestamp.
  std::string changed = text + "const nuevo = 1;\n";
  write_file(path, changed);
  auto second = files.get(path, "text/javascript; charset=utf-8");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->plain, changed);
  EXPECT_EQ(gunzip(second->gzip), changed);
  // first is still read here, after the file was replaced: a result handed out earlier keeps its
  // own contents.
  EXPECT_NE(second->etag, first->etag);

  // 4096 equal bytes would shrink to almost nothing, so the empty forms cannot be put down to poor
  // compression.
  write_file((dir / "logo.png").string(), std::string(4096, '\x07'));
  auto image = files.get((dir / "logo.png").string(), "image/png");
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->br.empty());
  EXPECT_TRUE(image->gzip.empty());

  // A missing file and a folder both give an empty result, not an exception.
  EXPECT_FALSE(files.get((dir / "missing.js").string(), "text/javascript"));
  EXPECT_FALSE(files.get(dir.string(), "text/html"));
  std::filesystem::remove_all(dir);
}
