// Encodings, ids, clocks and query-string decoding for ardil-server.
#include "util.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <regex>

#include <openssl/rand.h>

namespace ardil {

namespace {
// Converts between raw values and their text forms: base64, hex, form encoding, JSON strings,
// UUIDs, times and URLs. Decoders and parsers report bad input as nullopt, except form_decode,
// which keeps a malformed escape as plain text. Random ids all draw on random_bytes, which throws
// when the generator fails. Times are int64 microseconds since the Unix epoch, in UTC. The one
// value that changes between calls is the last time handed out by now_micros_unique.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives 0 to 63, or -1 for a character outside the chosen alphabet. '=' also gives -1, so
// base64_decode has to strip the padding first.
int b64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (url ? c == '-' : c == '+') return 62;
  if (url ? c == '_' : c == '/') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Takes three bytes as 24 bits and writes four 6-bit digits; one or two bytes left over give two
// or three digits. "M" (0x4D) gives 19 and 16, so "TQ=="; empty input gives empty text.
std::string base64_encode(std::string_view in, bool url, bool pad) {
  const char *tbl = url ? kB64Url : kB64;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in, bool url) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One digit beyond a multiple of four carries 6 bits, too few for a byte, so no encoder produces
  // such a length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = b64_value(c, url);
    if (v < 0) return std::nullopt;
    // Used bits are not cleared; they shift out at the top, and the mask below hides them. For
    // "TQ", 19 and 16 give 1232 with 12 bits held, and 1232 >> 4 is 77, 'M'. The 4 bits left over
    // are dropped.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string hex_encode(std::string_view in) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes into the digit
  // table.
  for (unsigned char c : in) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // A failure throws, so that callers never take the zero-filled buffer for random bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), int(n)) != 1) {
    throw std::runtime_error("no randomness available");
  }
  return out;
}

namespace {
// Unbiased choice from an alphabet by rejection sampling.
std::string random_from(std::string_view alphabet, std::size_t n) {
  std::string out;
  out.reserve(n);
  // The largest multiple of the alphabet's size within 256. For ten digits it is 250: bytes 250 to
  // 255 are thrown away, because keeping them would make 0 to 5 come up more often than 6 to 9.
  const unsigned limit = 256 - 256 % alphabet.size();
  while (out.size() < n) {
    // Drawing twice the bytes needed makes a second round unlikely even with some rejected; the
    // outer loop covers the case where it still falls short.
    for (unsigned char c : random_bytes(n * 2)) {
      if (c < limit) out += alphabet[c % alphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}
}  // namespace

std::string random_digits(std::size_t n) { return random_from("0123456789", n); }
std::string random_alnum(std::size_t n) {
  return random_from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", n);
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // The high four bits become the version, 4, and the top two bits of byte 8 become the variant,
  // binary 10. 0xAB here turns into 0x4B; 0xFF in byte 8 turns into 0xBF. The other 122 bits stay
  // random.
  b[6] = char((uint8_t(b[6]) & 0x0F) | 0x40);
  b[8] = char((uint8_t(b[8]) & 0x3F) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
         h.substr(20);
}

// Checks the 8-4-4-4-12 shape only: either letter case passes, and so does any version or variant.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (hex_value(s[i]) < 0) {
      return false;
    }
  }
  return true;
}

std::string trim_text(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string to_lower(std::string s) {
  for (auto &c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Hands out the clock's time, or one more than the last value when the clock has not moved past
// it. With 1000 handed out last, a clock at 1000 or at 990 gives 1001, so a burst or a clock set
// back runs slightly ahead of real time.
int64_t now_micros_unique() {
  static std::atomic<int64_t> last{0};
  int64_t t = now_micros();
  int64_t prev = last.load();
  for (;;) {
    int64_t next = t > prev ? t : prev + 1;
    // When another thread got in first, the failed exchange loads its value into `prev`, and the
    // next round goes above that.
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

int64_t now_seconds() { return now_micros() / 1000000; }

namespace {
std::string format_time(int64_t micros, const char *zone) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 gives 0 seconds and -1,
  // which becomes -1 seconds and 999999, the last microsecond of 1969.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t tt = std::time_t(secs);
  std::tm tm{};
  // gmtime_r fills the caller's struct; gmtime would share one static buffer between threads.
  // `zone` is only a suffix, as the fields are UTC already.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld%s", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac), zone);
  return buf;
}
}  // namespace

std::string format_time_z(int64_t micros) { return format_time(micros, "Z"); }
std::string format_time_pg(int64_t micros) { return format_time(micros, "+00:00"); }

std::optional<int64_t> parse_time(std::string_view s) {
  // YYYY-MM-DD[T ]HH:MM[:SS[.ffffff]][Z|±HH[:MM]]; a bare date is midnight UTC.
  auto digits = [&](std::size_t pos, std::size_t n, int &out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, se = 0;
  // The length test stands before s[4] and s[7] so that short text is never indexed past its end.
  if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d))
    return std::nullopt;
  std::size_t p = 10;
  int64_t frac = 0;
  int64_t offset = 0;
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!digits(p, 2, h) || p + 2 >= s.size() || s[p + 2] != ':' || !digits(p + 3, 2, mi)) return std::nullopt;
    p += 5;
    if (p < s.size() && s[p] == ':') {
      if (!digits(p + 1, 2, se)) return std::nullopt;
      p += 3;
      if (p < s.size() && s[p] == '.') {
        ++p;
        int n = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
          // Digits after the sixth are read but dropped, not rounded. Shorter fractions are filled
          // up below: ".5" gives 5, then 500000.
          if (n < 6) frac = frac * 10 + (s[p] - '0');
          ++n;
          ++p;
        }
        if (n == 0) return std::nullopt;
        for (; n < 6; ++n) frac *= 10;
      }
    }
    if (p < s.size()) {
      if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
      } else if (s[p] == '+' || s[p] == '-') {
        int sign = s[p] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!digits(p + 1, 2, oh)) return std::nullopt;
        p += 3;
        if (p < s.size() && s[p] == ':') ++p;
        if (p < s.size()) {
          if (!digits(p, 2, om)) return std::nullopt;
          p += 2;
        }
        // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
        // "-05:30" gives -19800, which moves the result 19800 seconds later.
        offset = sign * (int64_t(oh) * 3600 + om * 60);
      } else {
        return std::nullopt;
      }
    }
    if (p != s.size()) return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, where mktime would apply the server's own time zone.
  int64_t secs = int64_t(timegm(&tm)) - offset;
  return secs * 1000000 + frac;
}

std::optional<UrlParts> split_url(std::string_view url) {
  auto se = url.find("://");
  if (se == std::string_view::npos || se == 0) return std::nullopt;
  UrlParts p;
  p.scheme = to_lower(std::string(url.substr(0, se)));
  std::string_view rest = url.substr(se + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  // An IPv6 host has colons of its own, so the port is looked for only after the closing bracket.
  // The brackets stay part of `host`.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = to_lower(std::string(authority.substr(0, close + 1)));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      p.port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.find(':');
    p.host = to_lower(std::string(authority.substr(0, colon)));
    if (colon != std::string_view::npos) p.port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  for (char c : p.port)
    if (c < '0' || c > '9') return std::nullopt;
  // A scheme other than http and https has no default here, so its port stays empty; the caller
  // decides which schemes it takes.
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : p.scheme == "http" ? "80" : "";
  p.origin = std::string(url.substr(0, se + 3 + authority.size()));
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Text that goes straight from the host to a query gets a slash in front: "?q=1" becomes
  // "/?q=1".
  p.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  return p;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_encode(std::string_view s) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Works byte by byte, so a UTF-8 character becomes one escape per byte. A literal '+' is
    // escaped as %2B, because a bare one would be read back as a space.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an escaped '&' or '=' stays inside its name or value.
// Order and repeated names are kept; "a=b=c" gives "a" and "b=c", and a lone "a" gets an empty
// value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // The last part needs its own case: npos + 1 wraps to 0, which would leave `q` unchanged and
    // the loop without an end.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(part), "");
    } else {
      out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
  }
  return out;
}

void json_escape_into(std::string &out, std::string_view s) {
  static constexpr char d[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the stretch that needs no escaping, appended in one piece
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is. The unsigned type matters:
    // as signed values they would count as control characters.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += d[c >> 4];
        out += d[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Counts open brackets outside strings and stops at the first one too deep: "[[1]]" passes with a
// limit of 2 but not 1. It does not check that the text is valid JSON; the parser does that.
bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool valid_email(std::string_view email) {
  // The auth service's own address pattern (local part, then dot-separated host labels).
  static const std::regex re(
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  // The length is tested first, so the regex, built once on the first call, never runs over long
  // input.
  if (email.empty() || email.size() > 255) return false;
  return std::regex_match(email.begin(), email.end(), re);
}

}  // namespace ardil
