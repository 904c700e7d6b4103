// The table generated at build time: exactly the front-end folder's files, each expanding to its bytes,
// and the script-hash text of sw.js.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets.hpp"
#include "serve.hpp"
#include "test_support.hpp"

namespace ardil {
namespace {

namespace fs = std::filesystem;

using ardil::testing::read_file;

// Compares the asset table linked into the program with the front-end folder on disk, then serves
// some of its files. The folder is the reference: each file is looked up by key, expanded and
// compared, and the script hash is recomputed from the file with OpenSSL. Run these against the
// same folder that the table was generated from.
TEST(EmbeddedAssets, MatchTheFrontEndFolderByteForByte) {
  const fs::path dir = ARDIL_WEB_DIR;
  const AssetTable& table = embedded_assets();
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Keys start with "/" and use forward slashes, which generic_string gives on any platform.
    const std::string key = "/" + fs::relative(e.path(), dir).generic_string();
    SCOPED_TRACE(key);
    const auto bytes = table.get(key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read_file(e.path()));
    // The 64 bytes of slack allow for files that brotli cannot shrink, such as tiny or already
    // compressed ones.
    EXPECT_LT(table.find(key)->size, bytes->size() + 64);  // stored compressed
  }
  // With each file found above, equal counts also rule out stale entries in the table.
  EXPECT_EQ(table.entries().size(), files);
  for (const char* key : {"/sw.js", "/manifest.json", "/logo.png"}) EXPECT_TRUE(table.contains(key)) << key;
}

TEST(EmbeddedAssets, ServiceWorkerScriptHash) {
  const std::string sw = read_file(fs::path(ARDIL_WEB_DIR) / "sw.js");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_TRUE(EVP_Digest(sw.data(), sw.size(), digest, &len, EVP_sha256(), nullptr));
  // Base64 of 32 bytes takes 44 characters plus the NUL that EVP_EncodeBlock appends, so 64 is
  // enough.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  const std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
  ASSERT_EQ(embedded_assets().script_hashes().size(), 1u);
  EXPECT_EQ(embedded_assets().script_hashes()[0], expected);
  // 8 characters of prefix, 44 of base64 and the closing quote.
  EXPECT_EQ(expected.size(), 53u);
}

TEST(EmbeddedAssets, ShippedFilesGetTheirMediaTypes) {
  const struct {
    const char* path;
    const char* type;
  } rows[] = {{"/sw.js", "text/javascript"}, {"/manifest.json", "application/json"}, {"/logo.png", "image/png"},
              {"/", "text/html"}, {"/index.html", "text/html"}};
  for (const auto& r : rows) {
    // The HTML rows apply only when the folder holds an index.html.
    if (!embedded_assets().contains("/index.html") && std::string_view(r.type) == "text/html") continue;
    const HttpResponse resp = serve_request(embedded_assets(), r.path, "http://localhost:8787");
    EXPECT_EQ(resp.status, 200) << r.path;
    EXPECT_EQ(resp.header("Content-Type"), r.type) << r.path;
  }
}

}  // namespace
}  // namespace ardil
