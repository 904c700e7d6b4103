// Static files compressed once and kept in memory (see static_files.hpp): reading, brotli and gzip
// forms, Accept-Encoding negotiation and the conditional answer.
#include "static_files.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "util.hpp"

namespace ardil {

namespace {
// Files this small gain nothing worth a Content-Encoding header.
constexpr std::size_t kMinCompressSize = 256;
// Compression happens once per file version, so the strongest settings are affordable.
constexpr int kBrotliQuality = 11;
constexpr int kGzipLevel = 9;

// File times use their own clock, so they are converted to the system clock first, then cut to
// whole seconds in UTC as HTTP dates require. gmtime_r fills a local tm, which keeps concurrent
// calls apart. Day and month names follow the process's locale and are English in the default "C"
// one.
std::string http_date(std::filesystem::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// For the stored tag W/"b", the header "a", W/"b" matches at its second item, and a plain "b"
// matches too. A lone * matches whatever the tag is. Splitting at commas suits the tags built in
// get, which hold only hex digits and a dash between their quotes.
bool etag_listed(std::string_view header, const std::string &etag) {
  // If-None-Match uses weak comparison: W/"x" and "x" name the same version.
  auto opaque = [](std::string_view t) {
    t = trimmed(t);
    if (t.size() > 2 && (t[0] == 'W' || t[0] == 'w') && t[1] == '/') t.remove_prefix(2);
    return t;
  };
  std::string_view mine = opaque(etag);
  while (!header.empty()) {
    auto comma = header.find(',');
    auto item = trimmed(header.substr(0, comma));
    if (item == "*" || opaque(item) == mine) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}
}  // namespace

// Parameters such as a charset are cut off before the test. image/svg+xml passes through its
// "xml", while image/png does not.
bool compressible_type(std::string_view type) {
  std::string t = to_lower(type.substr(0, type.find(';')));
  return t.rfind("text/", 0) == 0 || t.find("javascript") != std::string::npos || t.find("json") != std::string::npos ||
         t.find("xml") != std::string::npos;
}

std::string gzip_compress(std::string_view data, int level) {
  z_stream zs{};
  // 15 asks for the largest window, 32 KB, and the added 16 makes zlib write a gzip header and
  // trailer instead of its own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // deflateBound gives the worst case, so a single deflate call with Z_FINISH can complete without
  // a loop to grow the buffer.
  std::string out(deflateBound(&zs, uLong(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // An empty string stands for failure, which get stores as "no gzip form".
  return rc == Z_STREAM_END ? out : "";
}

std::string brotli_compress(std::string_view data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t n = out.size();
  // The size bound is 0 when the input is too large for it, hence the test for an empty buffer. n
  // goes in as the room available and comes back as the length written.
  if (out.empty() || !BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                                            reinterpret_cast<const uint8_t *>(data.data()), &n,
                                            reinterpret_cast<uint8_t *>(out.data())))
    return "";
  out.resize(n);
  return out;
}

// "gzip, br" gives br, since ties go to Brotli; "gzip;q=0.8, *;q=0.5" gives gzip, because br takes
// 0.5 from the wildcard. An empty header gives "", which means the plain bytes.
std::string pick_coding(std::string_view accept_encoding, bool have_br, bool have_gzip) {
  double q_br = -1, q_gzip = -1, q_any = -1;  // -1: not named
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = trimmed(accept_encoding.substr(0, comma));
    accept_encoding.remove_prefix(comma == std::string_view::npos ? accept_encoding.size() : comma + 1);
    auto semi = item.find(';');
    std::string name = to_lower(trimmed(item.substr(0, semi)));
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string params = to_lower(item.substr(semi + 1));
      auto at = params.find("q=");
      // strtod stops at the first character that is not part of the number and gives 0 when there
      // is none, so an unreadable q refuses the coding.
      if (at != std::string::npos) q = std::strtod(params.c_str() + at + 2, nullptr);
    }
    if (name == "br") q_br = q;
    else if (name == "gzip" || name == "x-gzip") q_gzip = q;
    else if (name == "*") q_any = q;
  }
  // The wildcard fills in only codings that were not named. With "br;q=0, *" br stays refused at 0
  // while gzip gets 1.
  if (q_br < 0) q_br = q_any;
  if (q_gzip < 0) q_gzip = q_any;
  // Brotli first when the client takes both equally: same work (none, it is stored), fewer bytes.
  if (have_br && q_br > 0 && (!have_gzip || q_br >= q_gzip)) return "br";
  if (have_gzip && q_gzip > 0) return "gzip";
  if (have_br && q_br > 0) return "br";
  return "";
}

// Two locks are used: mu_ guards the map just long enough to find the slot, and the slot's own
// lock is held while reading and compressing. A slow file thus holds up only requests for the same
// path, and those find the finished result when they get the lock.
std::shared_ptr<const StaticFile> StaticFiles::get(const std::string &path, const std::string &type) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return nullptr;
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return nullptr;

  std::shared_ptr<Slot> slot;
  {
    std::lock_guard g(mu_);
    auto &s = slots_[path];
    if (!s) s = std::make_shared<Slot>();
    // The copied pointer keeps the slot usable after mu_ is released.
    slot = s;
  }
  std::lock_guard g(slot->mu);
  // A slot holds one version per path, so a changed size, time or type rebuilds it. Size and time
  // were taken before the read, so a file modified while being read will normally fail this test
  // next time and be loaded again.
  if (slot->file && slot->size == size && slot->mtime == mtime && slot->file->type == type) return slot->file;

  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto file = std::make_shared<StaticFile>();
  file->type = type;
  file->plain = ss.str();
  if (file->plain.size() >= kMinCompressSize && compressible_type(type)) {
    file->br = brotli_compress(file->plain, kBrotliQuality);
    // A form that saves nothing is dropped. Empty means "not available" to serve_static, the same
    // as after a failed compression.
    if (file->br.size() >= file->plain.size()) file->br.clear();
    file->gzip = gzip_compress(file->plain, kGzipLevel);
    if (file->gzip.size() >= file->plain.size()) file->gzip.clear();
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  std::ostringstream tag;
  // hex stays in force for both numbers, so a 4096-byte file starts with 1000-. The tag is weak
  // because one tag names the plain, br and gzip forms, whose bytes differ.
  tag << "W/\"" << std::hex << file->plain.size() << '-' << ns << '"';
  file->etag = tag.str();
  file->last_modified = http_date(mtime);
  // Replaces the pointer and leaves the old object unchanged, so answers still sending the
  // previous version are not disturbed.
  slot->file = file;
  slot->size = size;
  slot->mtime = mtime;
  return file;
}

void serve_static(std::shared_ptr<const StaticFile> file, const httplib::Request &req, httplib::Response &res,
                  const std::string &accept_encoding, const char *cache_control) {
  // Depends on which forms exist, not on the one picked: a cache must also know that a plain
  // answer could have been different for another client.
  bool varies = !file->br.empty() || !file->gzip.empty();
  if (varies) res.set_header("Vary", "Accept-Encoding");
  res.set_header("ETag", file->etag);
  res.set_header("Last-Modified", file->last_modified);
  res.set_header("Cache-Control", cache_control);
  // Comes after the headers, so the 304 carries the validators and cache rules too, and before a
  // coding is chosen, as no body is sent.
  if (req.has_header("If-None-Match") && etag_listed(req.get_header_value("If-None-Match"), file->etag)) {
    res.status = 304;
    return;
  }
  std::string coding = pick_coding(accept_encoding, !file->br.empty(), !file->gzip.empty());
  // Points into the shared file instead of copying it; an empty coding falls through to the plain
  // form.
  const std::string *bytes = coding == "br" ? &file->br : coding == "gzip" ? &file->gzip : &file->plain;
  if (!coding.empty()) res.set_header("Content-Encoding", coding);
  // Only an empty file gets here, since empty br and gzip forms are never picked. The provider
  // below therefore has at least one byte to send.
  if (bytes->empty()) {
    res.set_content("", file->type);
    return;
  }
  // The lambda holds its own shared_ptr because it runs after this function returns. Without it,
  // get could replace the version in the slot and leave bytes dangling in the middle of a
  // transfer.
  res.set_content_provider(bytes->size(), file->type,
                           [file, bytes](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                             return sink.write(bytes->data() + offset, length);
                           });
}

}  // namespace ardil
