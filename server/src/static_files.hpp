// Static files served as stored, compressed once: each file's bytes, its brotli and gzip forms, kept in
// memory until the file on disk changes (size or modification time), and the answer that picks among them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <httplib.h>

namespace ardil {

struct StaticFile {
  std::string type;           // Content-Type
  std::string plain;          // the file's bytes
  std::string br, gzip;       // empty when the type does not compress or compressing does not pay
  std::string etag;           // weak: the same for every coding of these bytes
  std::string last_modified;  // HTTP date
};

class StaticFiles {
 public:
  // The file at `path` as currently on disk, or nullptr when it is not a readable regular file. A file is
  // read and compressed the first time it is asked for and again only after it changes on disk.
  std::shared_ptr<const StaticFile> get(const std::string &path, const std::string &type);

 private:
  struct Slot {
    std::mutex mu;  // held while (re)building, so concurrent first requests compress once
    std::shared_ptr<const StaticFile> file;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

// The coding to answer with ("br", "gzip" or "" for the plain bytes) given a request's Accept-Encoding
// (q-values honoured, q=0 refuses) and which codings are at hand.
std::string pick_coding(std::string_view accept_encoding, bool have_br, bool have_gzip);

bool compressible_type(std::string_view type);
std::string gzip_compress(std::string_view data, int level);
std::string brotli_compress(std::string_view data, int quality);

// Answers with `file` in the coding `accept_encoding` allows, with Vary, ETag, Last-Modified and
// `cache_control`; 304 when If-None-Match names the current version. The bytes go out through a content
// provider of known length, which httplib sends as they are (it only compresses bodies set as content).
void serve_static(std::shared_ptr<const StaticFile> file, const httplib::Request &req, httplib::Response &res,
                  const std::string &accept_encoding, const char *cache_control);

}  // namespace ardil
