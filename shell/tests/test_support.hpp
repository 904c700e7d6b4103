// Helpers for the units: asset tables built from in-memory files, and a file's bytes.
#pragma once

#include <brotli/encode.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "assets.hpp"

namespace ardil::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns the keys and Brotli streams that an AssetTable points into.
class TableBuilder {
 public:
  TableBuilder& add(std::string key, const std::string& bytes) {
    std::string stream(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = stream.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(stream.data()));
    stream.resize(size);
    return add_raw(std::move(key), std::move(stream), bytes.size());
  }
  // An entry whose stored bytes are given as they are (for streams that do not expand).
  TableBuilder& add_raw(std::string key, std::string stream, std::size_t expanded_size) {
    keys_.push_back(std::move(key));
    streams_.push_back(std::move(stream));
    entries_.push_back(Asset{keys_.back(), reinterpret_cast<const unsigned char*>(streams_.back().data()),
                             streams_.back().size(), expanded_size});
    return *this;
  }
  AssetTable table() const { return AssetTable(entries_, {}); }

 private:
  std::deque<std::string> keys_, streams_;  // stable addresses
  std::vector<Asset> entries_;
};

inline const std::string kPng = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + "pixels";

}  // namespace ardil::testing
