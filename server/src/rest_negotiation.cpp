// Prefer and Accept of the REST server, read the way PostgREST reads them.
#include "rest_negotiation.hpp"

#include <algorithm>
#include <charconv>

#include "util.hpp"

namespace ardil {

namespace {

// Calls f(item) for each comma-separated, trimmed, non-empty item of s.
template <class F>
void for_each_item(std::string_view s, char sep, F &&f) {
  // The last piece has no separator after it, so find gives npos, substr(0, npos) takes all that
  // is left, and the loop ends after that piece. "a, ,b" calls f with "a" and then "b".
  while (true) {
    auto cut = s.find(sep);
    auto item = trimmed(s.substr(0, cut));
    if (!item.empty()) f(item);
    if (cut == std::string_view::npos) break;
    s.remove_prefix(cut + 1);
  }
}

// Takes only a string that is digits to its end: "10" gives 10, while "", "10x", "+1", "-1" and a
// value too large for int64_t all give nullopt. Zero is a valid answer, so callers must test the
// optional and not the number.
std::optional<int64_t> whole_number(std::string_view v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// q of an Accept item: 1 when absent, 0 for anything that is not a number in [0, 1].
double quality(std::string_view v) {
  double q = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  if (ec != std::errc() || end != v.data() + v.size() || q < 0 || q > 1) return 0;
  return q;
}

// One item of Accept, filled part by part in choose_media; an item without parameters keeps q at
// 1.
struct Asked {
  std::string type;    // lower case, without parameters
  std::string shown;   // as sent, without q, for the refusal's message
  bool nulls_stripped = false;
  double q = 1;
};

// The wildcards and plain JSON give a default Media, so nulls=stripped counts only on the two
// vnd.pgrst types. The comparison relies on type being lower case already.
std::optional<Media> producible(const Asked &a) {
  const std::string &t = a.type;
  if (t == "*/*" || t == "application/*" || t == "application/json") return Media{};
  if (t == "application/vnd.pgrst.array+json" || t == "application/vnd.pgrst.array")
    return Media{false, a.nulls_stripped};
  if (t == "application/vnd.pgrst.object+json" || t == "application/vnd.pgrst.object")
    return Media{true, a.nulls_stripped};
  return std::nullopt;
}

}  // namespace

// A later valid value replaces an earlier one, across headers too: "return=minimal,
// return=representation" leaves representation. A value outside the known set changes nothing, so
// the earlier one stands. Keys match in any case, values only in lower case.
Prefer parse_prefer(const std::vector<std::string> &headers) {
  Prefer p;
  for (const auto &h : headers) {
    for_each_item(h, ',', [&](std::string_view item) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) return;
      std::string key = to_lower(std::string(trimmed(item.substr(0, eq))));
      std::string val(trimmed(item.substr(eq + 1)));
      if (key == "return") {
        if (val == "representation" || val == "minimal" || val == "headers-only") p.ret = val;
      } else if (key == "resolution") {
        if (val == "merge-duplicates" || val == "ignore-duplicates") p.resolution = val;
      } else if (key == "count") {
        if (val == "exact" || val == "planned" || val == "estimated") p.count = val;
      } else if (key == "handling") {
        if (val == "strict" || val == "lenient") p.handling = val;
      } else if (key == "max-affected") {
        if (auto n = whole_number(val)) p.max_affected = n;
      } else if (key == "tx") {
        if (val == "commit" || val == "rollback") p.tx = val;
      }
    });
  }
  return p;
}

// The order is fixed by the calls below, not by the request. "handling=strict, max-affected=5,
// return=minimal" is answered as "return=minimal, handling=strict, max-affected=5".
std::string preference_applied(const Prefer &p) {
  std::string out;
  auto add = [&](const char *k, const std::string &v) {
    if (v.empty()) return;
    if (!out.empty()) out += ", ";
    out += std::string(k) + "=" + v;
  };
  add("resolution", p.resolution);
  add("return", p.ret);
  add("count", p.count);
  // Both are reported under strict handling only; handling=lenient, or a max-affected sent without
  // strict, is left out.
  if (p.strict()) {
    add("handling", p.handling);
    if (p.max_affected) add("max-affected", std::to_string(*p.max_affected));
  }
  return out;
}

// For "text/csv, application/vnd.pgrst.object+json;q=0.5, application/json;q=0.9" the sort puts
// csv (1) first, then JSON (0.9), then the object type (0.5). csv is not producible, so JSON is
// chosen.
std::variant<Media, RestError> choose_media(std::string_view accept) {
  std::vector<Asked> asked;
  for_each_item(accept, ',', [&](std::string_view item) {
    Asked a;
    bool first = true;
    for_each_item(item, ';', [&](std::string_view part) {
      if (first) {
        first = false;
        a.type = to_lower(std::string(part));
        a.shown = std::string(part);
        return;
      }
      auto eq = part.find('=');
      std::string key = to_lower(std::string(trimmed(part.substr(0, eq))));
      // Without '=' the whole part is the key. The value must then be set to empty by hand,
      // because npos + 1 wraps to 0 and would make the whole part its own value.
      std::string_view val = eq == std::string_view::npos ? std::string_view() : trimmed(part.substr(eq + 1));
      if (key == "q") {
        a.q = quality(val);
        return;
      }
      if (key == "nulls" && val == "stripped") a.nulls_stripped = true;
      a.shown += ";" + std::string(part);
    });
    // An item made only of semicolons has no parts, so its type stays empty and it is dropped.
    if (!a.type.empty()) asked.push_back(std::move(a));
  });
  if (asked.empty()) return Media{};
  std::string names;  // in the order they were sent, for the refusal
  for (const auto &a : asked) names += (names.empty() ? "" : ", ") + a.shown;
  // Runs after names is built, since it changes the order.
  std::stable_sort(asked.begin(), asked.end(), [](const Asked &x, const Asked &y) { return x.q > y.q; });
  for (const auto &a : asked) {
    // q=0 means the client refuses the type, so "application/json;q=0" alone ends in the 406.
    if (a.q <= 0) continue;
    if (auto m = producible(a)) return *m;
  }
  RestError e;
  e.status = 406;
  e.code = "PGRST107";
  e.message = "None of these media types are available: " + names;
  return e;
}

std::string media_content_type(const Media &m) {
  std::string t = m.object ? "application/vnd.pgrst.object+json" : (m.strip_nulls ? "application/vnd.pgrst.array+json" : "application/json");
  if (m.strip_nulls) t += "; nulls=stripped";
  return t + "; charset=utf-8";
}

}  // namespace ardil
