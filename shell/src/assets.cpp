// Asset table look-up and Brotli expansion.
#include "assets.hpp"

#include <brotli/decode.h>

namespace ardil {

const Asset* AssetTable::find(std::string_view key) const {
  for (const Asset& a : entries_) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const Asset* a = find(key);
  if (!a) return std::nullopt;
  return brotli_expand(a->data, a->size, a->expanded_size);
}

std::optional<std::string> brotli_expand(const unsigned char* data, std::size_t size, std::size_t expanded_size) {
  // One spare byte: a stream that expands to more than recorded fails instead of being cut short.
  std::string out(expanded_size + 1, '\0');
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != expanded_size) return std::nullopt;
  out.resize(out_size);
  return out;
}

}  // namespace ardil
