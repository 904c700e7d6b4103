// Clocks and time texts: the wall clock in microseconds (strictly increasing per process) and the ISO 8601
// forms the auth and REST answers use.
#include "util.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

namespace ardil {

// The plain wall clock: it can repeat a value or step back when the system time is set. Use
// now_micros_unique where values must differ.
int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Returns the clock when it has moved past the last value handed out, otherwise that value plus
// one: after 100, a reading of 100 or 95 gives 101.
int64_t now_micros_unique() {
  static std::atomic<int64_t> last{0};
  int64_t t = now_micros();
  int64_t prev = last.load();
  for (;;) {
    int64_t next = t > prev ? t : prev + 1;
    // On failure prev is reloaded with the value another thread stored, and the next pass computes
    // from that.
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

int64_t now_seconds() { return now_micros() / 1000000; }

namespace {
std::string format_time(int64_t micros, const char *zone) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 splits into 0 and -1,
  // and becomes second -1 with fraction 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t tt = std::time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld%s", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac), zone);
  return buf;
}
}  // namespace

std::string format_time_z(int64_t micros) { return format_time(micros, "Z"); }
std::string format_time_pg(int64_t micros) { return format_time(micros, "+00:00"); }

// Returns UTC microseconds, or nullopt unless the whole text fits the format.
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
  // The length test stands before the fixed positions are indexed, so short text is refused
  // without reading past its end.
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
          // Digits after the sixth are dropped, not rounded: .1234567 gives 123456, while .5 is
          // padded below to 500000.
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
        // The colon is optional, so +05:30, +0530 and +05 are all read.
        if (p < s.size() && s[p] == ':') ++p;
        if (p < s.size()) {
          if (!digits(p, 2, om)) return std::nullopt;
          p += 2;
        }
        // The offset is subtracted at the end: 12:00+02:00 gives 7200 and becomes 10:00 UTC.
        offset = sign * (int64_t(oh) * 3600 + om * 60);
      } else {
        return std::nullopt;
      }
    }
    if (p != s.size()) return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries 23:59:60 into the next midnight.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, whatever time zone the process runs in.
  int64_t secs = int64_t(timegm(&tm)) - offset;
  return secs * 1000000 + frac;
}

}  // namespace ardil
