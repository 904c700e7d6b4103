// Parsing of the REST query language against the table catalogue.
#include "query.hpp"

#include <cctype>
#include <charconv>

namespace ardil {

namespace {
// Turns the text of a REST request's query string into a checked Query, resolving every column
// name against a fixed in-memory catalogue of tables. parse_rest_query walks the parameters in
// order and hands each to the parser for its key; a key that is not reserved is taken as a column
// filter. The smaller parsers split the text, strip quotes from names and look the column up, and
// the first problem ends parsing with a RestError that callers pass on unchanged. Values go
// through convert_text, which filters share with JSON bodies by way of convert_json, so both reach
// SQL in the same form.
const std::vector<Table> &catalogue() {
  // Fields are positional: name, owner column, columns, parent rule, stamps_updated_at. A profile
  // is owned through its own id, the other two tables through user_id. Only profiles sets the last
  // flag; conversations has an updated_at too, but the write handlers do not stamp it on an
  // update. The list is static, so pointers into it stay valid for the life of the program.
  static const std::vector<Table> tables = {
      {"profiles",
       "id",
       {{"id", ColType::Uuid},
        {"email", ColType::Text},
        {"display_name", ColType::Text},
        {"created_at", ColType::Time},
        {"updated_at", ColType::Time}},
       std::nullopt,
       true},
      {"conversations",
       "user_id",
       {{"id", ColType::Uuid},
        {"user_id", ColType::Uuid},
        {"title", ColType::Text},
        {"model", ColType::Text},
        {"created_at", ColType::Time},
        {"updated_at", ColType::Time}}},
      {"messages",
       "user_id",
       {{"id", ColType::Uuid},
        {"conversation_id", ColType::Uuid},
        {"user_id", ColType::Uuid},
        {"role", ColType::Text},
        {"content", ColType::Text},
        {"model", ColType::Text},
        {"created_at", ColType::Time},
        {"metadata", ColType::Json}},
       ParentRule{"conversation_id", "conversations"}},
  };
  return tables;
}

RestError parse_error(std::string what, std::string_view text, std::string details = "") {
  RestError e;
  e.status = 400;
  e.code = "PGRST100";
  e.message = "\"failed to parse " + what + " (" + std::string(text) + ")\" (line 1, column 1)";
  if (!details.empty()) e.details = details;
  return e;
}

// 42703 is PostgreSQL's code for an undefined column.
RestError missing_column(const Table &t, std::string_view col) {
  RestError e;
  e.status = 400;
  e.code = "42703";
  e.message = "column " + t.name + "." + std::string(col) + " does not exist";
  return e;
}

// Splits on commas that are outside double quotes and parentheses.
std::optional<std::vector<std::string>> split_top(std::string_view s) {
  // Quotes and backslashes stay in the items, so a later unquote_name still sees them. For example
  // a,"b,c",d(e,f) gives three items: a, "b,c" and d(e,f). Empty input gives one empty item, not
  // an empty list, which is why an empty select, order or columns value is refused by its parser.
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      cur += c;
      // The character after a backslash is copied at once, so an escaped quote does not end the
      // quoted part.
      if (c == '\\' && i + 1 < s.size()) cur += s[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '(') ++depth;
    else if (c == ')') {
      // A closing parenthesis with no opener fails here; an opener left unclosed is caught after
      // the loop.
      if (--depth < 0) return std::nullopt;
    } else if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (quoted || depth != 0) return std::nullopt;
  out.push_back(cur);
  return out;
}

// Accepts a bare name of letters, digits and underscores, or anything between double quotes, with
// outer blanks trimmed first. So display_name passes with or without quotes, while display-name
// passes only quoted. Quoted text is returned as it stands, escapes included, so a caller that
// needs a column must still look the result up in the table.
std::optional<std::string> unquote_name(std::string_view s) {
  std::string t = trim_text(s);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<int64_t> non_negative(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits in 64 bits: 10x stops early, an empty or overflowing
  // value sets ec, and -5 parses but is out of range.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}
}  // namespace

// The match is exact and case-sensitive. The pointer refers into this table's own vector, so it
// lives only as long as the table does.
const Column *Table::find(std::string_view col) const {
  for (const auto &c : columns)
    if (c.name == col) return &c;
  return nullptr;
}

// Returns null for an unknown name, which the request handler turns into a 404.
const Table *find_table(std::string_view name) {
  for (const auto &t : catalogue())
    if (t.name == name) return &t;
  return nullptr;
}

std::string RestError::body() const {
  Json j;
  j["code"] = code;
  // Both optional members are written as an explicit null when unset, so the object has the same
  // four keys for every error.
  j["details"] = details ? Json(*details) : Json(nullptr);
  j["hint"] = hint ? Json(*hint) : Json(nullptr);
  j["message"] = message;
  return json_text(j);
}

std::variant<std::vector<SelectItem>, RestError> parse_select(const Table &t, std::string_view text) {
  std::vector<SelectItem> out;
  // Each item is read in a fixed order: star, embedded relation, alias, cast, then column name.
  // For example n:email::text gives alias n, drops the cast and selects email under the key n.
  auto items = split_top(text);
  if (!items) return parse_error("select", text);
  for (const auto &raw : *items) {
    std::string item = trim_text(raw);
    if (item.empty()) return parse_error("select", text, "empty item");
    if (item == "*") {
      // The star expands in place, so columns listed beside it are kept and may appear twice.
      for (const auto &c : t.columns) out.push_back({c.name, c.name});
      continue;
    }
    // A parenthesis is how the query language embeds a related table. No relationships are
    // offered, so it is answered as an unknown one, named by the text before the parenthesis.
    if (item.find('(') != std::string::npos) {
      RestError e;
      e.status = 400;
      e.code = "PGRST200";
      e.message = "Could not find a relationship between '" + t.name + "' and '" + item.substr(0, item.find('(')) +
                  "' in the schema cache";
      return e;
    }
    std::string alias;
    std::size_t colon = std::string::npos;
    // Looks for the first single colon, which ends an alias. Quoted stretches are jumped over so
    // that a colon inside a quoted alias does not count, and a double colon stops the search
    // because it begins a cast.
    for (std::size_t i = 0; i + 1 < item.size(); ++i) {
      if (item[i] == '"') {
        auto close = item.find('"', i + 1);
        if (close == std::string::npos) break;
        i = close;
        continue;
      }
      if (item[i] == ':' && item[i + 1] != ':') {
        colon = i;
        break;
      }
      if (item[i] == ':' && item[i + 1] == ':') break;
    }
    if (colon != std::string::npos) {
      auto a = unquote_name(item.substr(0, colon));
      if (!a) return parse_error("select", text);
      alias = *a;
      item = item.substr(colon + 1);
    }
    // A cast to text is harmless; any other cast is not offered.
    auto cast = item.find("::");
    // The cast is only cut off; nothing of it reaches the SQL, and the column is read as it is
    // stored.
    if (cast != std::string::npos) {
      std::string type = trim_text(item.substr(cast + 2));
      if (type != "text") return parse_error("select", text, "only ::text casts are supported");
      item = item.substr(0, cast);
    }
    auto name = unquote_name(item);
    if (!name) return parse_error("select", text);
    if (!t.find(*name)) return missing_column(t, *name);
    // Without an alias, or with an empty quoted one, the column's own name becomes the JSON key.
    out.push_back({*name, alias.empty() ? *name : alias});
  }
  return out;
}

std::optional<std::vector<std::string>> parse_in_list(std::string_view s) {
  // The parentheses are required, and () is a valid empty list, which build_where later turns into
  // a condition that matches nothing.
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t i = 0;
  for (;;) {
    std::string item;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        // Inside quotes a backslash makes the next character literal, so a value can hold a quote
        // or a backslash itself.
        if (c == '\\' && i < s.size()) {
          item += s[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          item += c;
        }
      }
      if (!closed) return std::nullopt;
      // Only a comma or the end may follow a closing quote; "a"b is refused.
      if (i < s.size() && s[i] != ',') return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ',') item += s[i++];
    }
    out.push_back(item);
    if (i >= s.size()) break;
    ++i;  // the comma
    // A trailing comma stands for a last, empty value: (a,) gives a and an empty string.
    if (i == s.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

std::variant<std::vector<OrderItem>, RestError> parse_order(const Table &t, std::string_view text) {
  std::vector<OrderItem> out;
  auto items = split_top(text);
  if (!items) return parse_error("order", text);
  for (const auto &raw : *items) {
    std::string item = trim_text(raw);
    std::vector<std::string> parts;
    std::size_t p = 0;
    for (;;) {
      auto d = item.find('.', p);
      parts.push_back(item.substr(p, d == std::string::npos ? std::string::npos : d - p));
      if (d == std::string::npos) break;
      p = d + 1;
    }
    // At most a name and two modifiers, as in created_at.desc.nullslast. The split comes before
    // unquoting, so a dot divides the item even inside quotes.
    if (parts.empty() || parts.size() > 3) return parse_error("order", text);
    auto name = unquote_name(parts[0]);
    if (!name) return parse_error("order", text);
    if (!t.find(*name)) return missing_column(t, *name);
    // An unset nulls_first means the request named no null placement; handle_get then derives it
    // from the direction.
    OrderItem o{*name, false, std::nullopt};
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const auto &m = parts[i];
      // A direction counts only directly after the name, while a null placement may stand in
      // either position: title.nullsfirst is accepted, title.nullsfirst.desc is not.
      if (m == "asc" && i == 1) o.descending = false;
      else if (m == "desc" && i == 1) o.descending = true;
      else if (m == "nullsfirst") o.nulls_first = true;
      else if (m == "nullslast") o.nulls_first = false;
      else return parse_error("order", text);
    }
    out.push_back(o);
  }
  return out;
}

// Checks the text against the column's type and returns one normal form. Without that, two
// spellings of the same uuid or time would differ once compared as text. The error codes are
// PostgreSQL's own for bad input.
std::variant<std::string, RestError> convert_text(const Column &col, std::string_view v) {
  RestError e;
  e.status = 400;
  switch (col.type) {
    case ColType::Uuid:
      if (!is_uuid(v)) {
        e.code = "22P02";
        e.message = "invalid input syntax for type uuid: \"" + std::string(v) + "\"";
        return e;
      }
      // Hex digits in a uuid may come in either case, so the lower-case form is the one used for
      // both filters and written values.
      return to_lower(std::string(v));
    case ColType::Time: {
      auto t = parse_time(v);
      if (!t) {
        e.code = "22007";
        e.message = "invalid input syntax for type timestamp with time zone: \"" + std::string(v) + "\"";
        return e;
      }
      return format_time_pg(*t);
    }
    case ColType::Json: {
      // With exceptions turned off, a syntax error comes back as a discarded value instead of
      // being thrown.
      Json j = Json::parse(v, nullptr, false);
      if (j.is_discarded()) {
        e.code = "22P02";
        e.message = "invalid input syntax for type json";
        return e;
      }
      return json_text(j);
    }
    case ColType::Text:
      break;
  }
  return std::string(v);
}

std::variant<std::optional<std::string>, RestError> convert_json(const Column &col, const Json &v) {
  // Tested before the column type, so a JSON null becomes SQL NULL even for a Json column, not the
  // stored text null.
  if (v.is_null()) return std::optional<std::string>{};
  // A Json column keeps the value's JSON text, so the string x is stored with its quotes.
  if (col.type == ColType::Json) return std::optional<std::string>{json_text(v)};
  // Other columns take a string's contents, or the JSON text of anything else. The number 5 is
  // stored as 5 in a text column, but fails the uuid check in a uuid column.
  std::string text = v.is_string() ? v.get<std::string>() : json_text(v);
  if (col.type == ColType::Text && !v.is_string() && !v.is_primitive()) return std::optional<std::string>{text};
  auto r = convert_text(col, text);
  if (auto *e = std::get_if<RestError>(&r)) return *e;
  return std::optional<std::string>{std::get<std::string>(r)};
}

std::variant<Filter, RestError> parse_filter(const Table &t, const std::string &column, std::string_view text) {
  const Column *col = t.find(column);
  if (!col) return missing_column(t, column);
  Filter f;
  f.column = column;
  std::string_view rest = text;
  if (rest.substr(0, 4) == "not.") {
    f.negate = true;
    rest.remove_prefix(4);
  }
  // Only the first dot after an optional not. separates operator from value, so eq.a.b compares
  // with a.b.
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return parse_error("filter", text);
  std::string_view op = rest.substr(0, dot);
  std::string_view value = rest.substr(dot + 1);
  static const std::pair<std::string_view, Op> ops[] = {
      {"eq", Op::Eq}, {"neq", Op::Neq}, {"gt", Op::Gt}, {"gte", Op::Gte}, {"lt", Op::Lt},
      {"lte", Op::Lte}, {"in", Op::In}, {"is", Op::Is}, {"like", Op::Like}, {"ilike", Op::ILike}};
  bool known = false;
  for (const auto &[name, o] : ops)
    if (name == op) {
      f.op = o;
      known = true;
    }
  if (!known) return parse_error("filter", text);
  if (f.op == Op::Is) {
    std::string v = to_lower(std::string(value));
    if (v != "null" && v != "true" && v != "false" && v != "unknown") return parse_error("filter", text);
    // The words true and false are valid after is, but no catalogue column is boolean, so they get
    // a type error instead of a parse error.
    if (v != "null" && v != "unknown") {
      RestError e;
      e.code = "42804";
      std::string upper = v;
      for (auto &ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      e.message = "argument of IS " + upper + " must be type boolean, not type text";
      return e;
    }
    // A single unset value stands for NULL. build_where writes IS NULL as text and binds nothing
    // for it.
    f.values.push_back(std::nullopt);
    return f;
  }
  if (f.op == Op::In) {
    auto items = parse_in_list(value);
    if (!items) return parse_error("filter", text);
    for (const auto &it : *items) {
      auto c = convert_text(*col, it);
      // One value that does not fit the column's type refuses the entire list.
      if (auto *e = std::get_if<RestError>(&c)) return *e;
      f.values.push_back(std::get<std::string>(c));
    }
    return f;
  }
  if (f.op == Op::Like || f.op == Op::ILike) {
    std::string pat(value);
    for (auto &c : pat)
      if (c == '*') c = '%';
    f.values.push_back(pat);
    return f;
  }
  auto c = convert_text(*col, value);
  if (auto *e = std::get_if<RestError>(&c)) return *e;
  // The value is always literal here: eq.null on a text column looks for the word null, and only
  // is.null tests for NULL.
  f.values.push_back(std::get<std::string>(c));
  return f;
}

std::variant<Query, RestError> parse_rest_query(const Table &t, const Params &params) {
  Query q;
  // Repeated keys differ in effect: order and filters add up, while for select, limit, offset,
  // columns and on_conflict the last one wins.
  for (const auto &[key, value] : params) {
    if (key == "select") {
      auto r = parse_select(t, value);
      if (auto *e = std::get_if<RestError>(&r)) return *e;
      q.select = std::get<std::vector<SelectItem>>(r);
      q.select_given = true;
    } else if (key == "order") {
      auto r = parse_order(t, value);
      if (auto *e = std::get_if<RestError>(&r)) return *e;
      auto &items = std::get<std::vector<OrderItem>>(r);
      q.order.insert(q.order.end(), items.begin(), items.end());
    } else if (key == "limit") {
      auto n = non_negative(value);
      if (!n) return parse_error("limit parameter", value);
      q.limit = n;
    } else if (key == "offset") {
      auto n = non_negative(value);
      if (!n) return parse_error("offset parameter", value);
      q.offset = n;
    } else if (key == "columns") {
      auto items = split_top(value);
      if (!items) return parse_error("columns parameter", value);
      std::vector<std::string> cols;
      for (const auto &it : *items) {
        auto name = unquote_name(it);
        if (!name) return parse_error("columns parameter", value);
        if (!t.find(*name)) {
          // An unknown name here gets PGRST204, the same answer row_values gives for an unknown
          // key in a body, and not the 42703 used for select, order and filters.
          RestError e;
          e.code = "PGRST204";
          e.message = "Could not find the '" + *name + "' column of '" + t.name + "' in the schema cache";
          return e;
        }
        cols.push_back(*name);
      }
      q.columns = cols;
    } else if (key == "on_conflict") {
      q.on_conflict = trim_text(value);
    } else if (key == "or" || key == "and" || key == "not.or" || key == "not.and") {
      // Refused by name, since these keys would otherwise be read as column names and give a
      // misleading error.
      return parse_error("logic tree", value, "logic trees are not offered by this server");
    } else if (key == "apikey") {
      // The key may travel in the query string and is no column, so it must not fall through to
      // the filter parser.
      continue;
    } else {
      auto r = parse_filter(t, key, value);
      if (auto *e = std::get_if<RestError>(&r)) return *e;
      q.filters.push_back(std::get<Filter>(std::move(r)));
    }
  }
  // Runs after the loop, so q.select is filled whatever the parameters were; handlers build their
  // column list from it without a further check.
  if (!q.select_given)
    for (const auto &c : t.columns) q.select.push_back({c.name, c.name});
  return q;
}

}  // namespace ardil
