// The embedded asset table: the front-end files, each kept as a Brotli stream under its exact key
// ("/index.html"), expanded on every request (no cache of expanded files).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ardil {

struct Asset {
  std::string_view key;          // "/" + path relative to the front-end folder
  const unsigned char* data;     // complete Brotli stream
  std::size_t size;              // stored bytes
  std::size_t expanded_size;     // bytes the stream expands to
};

class AssetTable {
 public:
  constexpr AssetTable(std::span<const Asset> entries, std::span<const std::string_view> script_hashes)
      : entries_(entries), script_hashes_(script_hashes) {}

  // Exact-key lookup of the stored entry.
  const Asset* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The expanded bytes, or nothing when the key is absent or its stream does not expand.
  std::optional<std::string> get(std::string_view key) const;

  std::span<const Asset> entries() const { return entries_; }
  // "'sha256-…'" texts of the embedded script files, for a content-security policy (none is configured).
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  std::span<const Asset> entries_;
  std::span<const std::string_view> script_hashes_;
};

// Expands one complete Brotli stream that must give exactly `expanded_size` bytes.
std::optional<std::string> brotli_expand(const unsigned char* data, std::size_t size, std::size_t expanded_size);

// The table generated at build time from the front-end folder (defined in the generated source).
const AssetTable& embedded_assets();

}  // namespace ardil
