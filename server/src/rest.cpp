// The REST server under /rest/v1 for profiles, conversations and messages. Every statement is built from
// the table catalogue's column names and binds every value; every row is limited to its owner.
#include <iostream>
#include <set>

#include "app.hpp"
#include "crypto.hpp"
#include "query.hpp"
#include "rest_negotiation.hpp"
#include "store.hpp"

namespace ardil {

namespace {

// Answers table requests by turning a parsed Query into one or more SQL statements and writing the
// resulting rows straight to JSON text. The handle function settles table, caller, query and
// answer format in that order, then passes them to the read, insert or update/delete handler.
// Refusals are thrown as RestError from any depth and become a response only in serve, so work
// inside a database callback is abandoned on the way out. Reads, updates and deletes are limited
// to the caller by build_where, while new values must pass check_row. The order of selected
// columns is shared by select_sql, RowShape and append_row, and must stay the same in all three.
[[noreturn]] void fail(int status, std::string code, std::string message, std::optional<std::string> details = {},
                       std::optional<std::string> hint = {}) {
  RestError e;
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  e.details = std::move(details);
  e.hint = std::move(hint);
  throw e;
}

struct Caller {
  std::string uid;  // empty for the anonymous role
};

// Works out who is calling. No bearer token, or one with the anon role, gives an empty uid; a
// token that fails any later check is refused with 401 and is not downgraded to anonymous.
Caller rest_caller(App &app, const httplib::Request &req, httplib::Response &res) {
  std::string h = req.get_header_value("Authorization");
  if (h.empty()) return {};
  if (h.size() < 7 || to_lower(h.substr(0, 7)) != "bearer ") return {};
  std::string token = h.substr(7);
  auto v = jwt_verify(token, app.keys.jwt_secret, now_seconds());
  // Sets the header before throwing, because serve later fills in the status and body on this same
  // response.
  auto refuse = [&](const char *code, std::string msg) {
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" + msg + "\"");
    fail(401, code, msg);
  };
  if (!v.claims) {
    switch (v.failure) {
      case JwtFailure::Parts: refuse("PGRST301", "Expected 3 parts in JWT; got " + std::to_string(v.parts)); break;
      case JwtFailure::Expired: refuse("PGRST303", "JWT expired"); break;
      case JwtFailure::Decode: refuse("PGRST301", "JWT couldn't be decoded"); break;
      default: refuse("PGRST301", "JWT cryptographic operation failed"); break;
    }
  }
  const Json &cl = *v.claims;
  std::string role = cl.contains("role") && cl["role"].is_string() ? cl["role"].get<std::string>() : "";
  if (role == "anon") return {};
  if (role != "authenticated") refuse("PGRST301", "JWT cryptographic operation failed");
  // The uid is compared with owner columns and bound into every statement, so only a subject in
  // uuid form is accepted.
  if (!cl.contains("sub") || !cl["sub"].is_string() || !is_uuid(cl["sub"].get<std::string>()))
    refuse("PGRST301", "JWT cryptographic operation failed");
  // A token outlives its session by up to an hour: sign-out, a password change or a reused refresh token
  // end the session, and with it every right the token gave.
  std::string uid = cl["sub"].get<std::string>();
  auto sid = cl.find("session_id");
  // A token that carries no session id cannot be checked against a live session, so it is refused
  // like one whose session has ended.
  if (sid == cl.end() || !sid->is_string()) refuse("PGRST301", "JWT session does not exist");
  std::optional<SessionRow> session;
  {
    // The inner block gives the read handle back before the request goes on to take its own.
    auto db = app.db->read();
    session = find_session(*db, sid->get<std::string>());
  }
  // The session must also belong to the token's subject, not merely exist.
  if (!session || session->user_id != uid) refuse("PGRST301", "JWT session does not exist");
  return {uid};
}

Prefer prefer_of(const httplib::Request &req) {
  std::vector<std::string> headers;
  auto n = req.get_header_value_count("Prefer");
  // The header may be sent several times, so each occurrence is collected before parsing.
  for (std::size_t k = 0; k < n; ++k) headers.push_back(req.get_header_value("Prefer", k));
  return parse_prefer(headers);
}

// WHERE text for the owner rule and the filters, with its bound values in order.
struct Where {
  std::string sql;
  std::vector<std::optional<std::string>> values;
};

// Column names go into the text between quotes without escaping, so they must come from the
// catalogue; parse_filter guarantees that by looking each one up. Values are only ever bound. A
// title filter of not.eq.x on conversations gives WHERE "user_id" = ? AND NOT ("title" = ?), with
// the uid and x as values.
Where build_where(const Table &t, const Caller &c, const std::vector<Filter> &filters) {
  Where w;
  // The owner condition comes first and is always present, so filters can only narrow the caller's
  // own rows. Its value must stay first in the list to match.
  w.sql = " WHERE \"" + t.owner + "\" = ?";
  w.values.push_back(c.uid);
  for (const auto &f : filters) {
    std::string col = "\"" + f.column + "\"";
    std::string e;
    switch (f.op) {
      case Op::Eq: e = col + " = ?"; break;
      case Op::Neq: e = col + " <> ?"; break;
      case Op::Gt: e = col + " > ?"; break;
      case Op::Gte: e = col + " >= ?"; break;
      case Op::Lt: e = col + " < ?"; break;
      case Op::Lte: e = col + " <= ?"; break;
      case Op::Like: e = col + " LIKE ? ESCAPE '\\'"; break;
      // Lowering both sides makes the match ignore case whatever the column holds.
      case Op::ILike: e = "lower(" + col + ") LIKE lower(?) ESCAPE '\\'"; break;
      case Op::Is: e = col + " IS NULL"; break;
      case Op::In:
        if (f.values.empty()) {
          // An empty list matches nothing, and an empty IN () is not standard SQL, so a constant
          // false stands in. Negated, it becomes NOT (0) and matches each of the caller's rows.
          e = "0";
        } else {
          e = col + " IN (";
          for (std::size_t i = 0; i < f.values.size(); ++i) e += i ? ",?" : "?";
          e += ")";
        }
        break;
    }
    // The parentheses make NOT cover the entire condition. A NULL column still fails a negated
    // comparison, because NOT of an unknown result is unknown.
    w.sql += f.negate ? " AND NOT (" + e + ")" : " AND " + e;
    // IS NULL has no placeholder, so its stored value must be left out or every later value would
    // bind one place too far.
    if (f.op != Op::Is)
      for (const auto &v : f.values) w.values.push_back(v);
  }
  return w;
}

std::string select_sql(const std::vector<SelectItem> &items) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += "\"" + items[i].column + "\"";
  }
  // A constant keeps the statement valid when there is nothing to select.
  return s.empty() ? "1" : s;
}

// How the selected columns are written as JSON, worked out once per request rather than once per row: each
// column's `"key":`, already escaped, and whether its stored text is JSON itself.
struct RowShape {
  // Entry i of both vectors describes result column i, so the items given here must be the same
  // list, in the same order, that select_sql was given.
  std::vector<std::string> keys;
  std::vector<char> raw;
  RowShape(const Table &t, const std::vector<SelectItem> &items) {
    for (const auto &it : items) {
      std::string k;
      json_escape_into(k, it.key);
      k += ':';
      keys.push_back(std::move(k));
      const Column *c = t.find(it.column);
      // Text of a Json column is copied into the answer unescaped. That relies on it being valid
      // JSON, which convert_json ensures by storing serialised values.
      raw.push_back(c && c->type == ColType::Json);
    }
  }
};

// Appends the statement's current row as one JSON object, so step must have just returned a row.
// With strip_nulls, a null column loses its key as well as its value.
void append_row(std::string &out, const RowShape &shape, const Stmt &s, bool strip_nulls) {
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    bool null = s.is_null(int(i));
    if (null && strip_nulls) continue;
    // The comma depends on what has been written, not on the index, since leading columns may have
    // been stripped.
    if (!first) out += ',';
    first = false;
    out += shape.keys[i];
    if (null) out += "null";
    else if (shape.raw[i]) out += s.view(int(i));
    else json_escape_into(out, s.view(int(i)));
  }
  out += '}';
}

[[noreturn]] void not_one_row(std::size_t n) {
  fail(406, "PGRST116", "Cannot coerce the result to a single JSON object",
       "The result contains " + std::to_string(n) + " rows");
}

void send_rows(httplib::Response &res, int status, const Media &media, std::vector<std::string> &rows) {
  std::string body;
  if (media.object) {
    // Takes the first row without looking at the count; the write handlers call not_one_row
    // beforehand unless there is exactly one.
    body = std::move(rows[0]);
    send_json(res, status, body, media_content_type(media).c_str());
    return;
  }
  // Two brackets plus each row and a comma, so the body is built without growing again.
  std::size_t total = 2;
  for (const auto &r : rows) total += r.size() + 1;
  body.reserve(total);
  body += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) body += ',';
    body += rows[i];
  }
  body += ']';
  send_json(res, status, body, media_content_type(media).c_str());
}

void bind_all(Stmt &s, const std::vector<std::optional<std::string>> &values, int first = 1) {
  // SQLite numbers its parameters from 1, hence the default start.
  int i = first;
  for (const auto &v : values) s.bind(i++, v);
}

// Runs a write that returns its rows, each added to `out` in the answer's shape.
void run_returning(Conn &tx, const std::string &sql, const std::vector<std::optional<std::string>> &binds,
                   const RowShape &shape, bool strip_nulls, std::vector<std::string> &out) {
  // Rows are added to what `out` already holds, which lets handle_post call this once per row and
  // gather a single answer.
  auto s = tx.prepare(sql);
  bind_all(s, binds);
  while (s.step()) {
    std::string row;
    append_row(row, shape, s, strip_nulls);
    out.push_back(std::move(row));
  }
}

// The database's refusals, in the words of the REST server.
[[noreturn]] void constraint_failed(const Table &t, const DbError &e, const std::string &id) {
  // These are SQLite's extended result codes, matched to the PostgreSQL error codes clients
  // expect.
  int ext = e.code;
  std::string msg = e.what();
  auto column_of = [&]() {
    // SQLite ends a NOT NULL failure with table.column, so the text after the last dot is the
    // column: messages.content gives content.
    auto dot = msg.rfind('.');
    return dot == std::string::npos ? std::string("?") : msg.substr(dot + 1);
  };
  if (ext == 1555 /*PRIMARYKEY*/ || ext == 2067 /*UNIQUE*/)
    fail(409, "23505", "duplicate key value violates unique constraint \"" + t.name + "_pkey\"",
         "Key (id)=(" + id + ") already exists.");
  if (ext == 1299 /*NOTNULL*/)
    fail(400, "23502", "null value in column \"" + column_of() + "\" of relation \"" + t.name +
                           "\" violates not-null constraint");
  if (ext == 275 /*CHECK*/) fail(400, "23514", "new row for relation \"" + t.name + "\" violates check constraint \"" + t.name + "_role_check\"");
  if (ext == 787 /*FOREIGNKEY*/)
    fail(409, "23503", "insert or update on table \"" + t.name + "\" violates foreign key constraint");
  // Anything else, such as a busy database, goes on unchanged to serve, which logs it and picks
  // the status.
  throw e;
}

[[noreturn]] void row_rule(const Table &t, bool signed_in, httplib::Response &res) {
  // A caller who is not signed in gets 401 with a challenge, since signing in might help; a
  // signed-in one gets 403 for the same rule.
  if (!signed_in) res.set_header("WWW-Authenticate", "Bearer");
  fail(signed_in ? 403 : 401, "42501", "new row violates row-level security policy for table \"" + t.name + "\"");
}

// ---- reads ------------------------------------------------------------------------------------------

void handle_get(App &app, const Table &t, const Caller &c, const Query &q, const Media &media,
                const httplib::Request &req, httplib::Response &res) {
  Prefer prefer = prefer_of(req);
  // Pages come as limit/offset; a Range header is taken by the HTTP layer for byte ranges instead.
  std::optional<int64_t> limit = q.limit, offset = q.offset;
  Where w = build_where(t, c, q.filters);
  std::string sql = "SELECT " + select_sql(q.select) + " FROM \"" + t.name + "\"" + w.sql;
  if (!q.order.empty()) {
    sql += " ORDER BY ";
    for (std::size_t i = 0; i < q.order.size(); ++i) {
      const auto &o = q.order[i];
      // PostgreSQL's default places nulls last when ascending and first when descending. It is
      // written out because SQLite's own default is the opposite.
      bool nulls_first = o.nulls_first.value_or(o.descending);
      sql += (i ? ", \"" : "\"") + o.column + "\"" + (o.descending ? " DESC" : " ASC") +
             (nulls_first ? " NULLS FIRST" : " NULLS LAST");
    }
  }
  // Both placeholders are added even if only one was asked for, since SQLite accepts OFFSET only
  // after a LIMIT.
  if (limit || offset) sql += " LIMIT ? OFFSET ?";
  bool object = media.object;
  std::string body;
  body.reserve(16 * 1024);
  body += '[';
  std::size_t n = 0;
  std::optional<int64_t> total;
  {
    auto db = app.db->read();
    // One read transaction covers the page and the count, so both see the same state even if a
    // write lands between them.
    db->exec("BEGIN");
    // Ends the transaction on every way out, exceptions included. It is declared before the
    // statements, so they are destroyed first and the commit runs last. Errors are swallowed
    // because an exception leaving a destructor would terminate the program.
    struct EndRead {
      Conn &c;
      ~EndRead() {
        try {
          c.exec("COMMIT");
        } catch (...) {
        }
      }
    } end{*db};
    RowShape shape(t, q.select);
    auto s = db->prepare(sql);
    bind_all(s, w.values);
    if (limit || offset) {
      // These two come right after the WHERE values. A limit of -1 means no limit in SQLite, for
      // requests that give only an offset.
      s.bind(int(w.values.size()) + 1, limit ? *limit : int64_t(-1));
      s.bind(int(w.values.size()) + 2, offset.value_or(0));
    }
    while (s.step()) {
      if (n++) body += ',';
      append_row(body, shape, s, media.strip_nulls);
    }
    if (!prefer.count.empty()) {
      // Uses the same conditions without paging, so the total covers all matching rows.
      auto cs = db->prepare("SELECT count(*) FROM \"" + t.name + "\"" + w.sql);
      bind_all(cs, w.values);
      if (cs.step()) total = cs.integer(0);
    }
  }
  body += ']';
  // Thrown after the read block has closed, so the transaction is already over.
  if (object && n != 1) not_one_row(n);
  int64_t first = offset.value_or(0);
  std::string tot = total ? std::to_string(*total) : "*";
  res.set_header("Content-Range", n == 0 ? "*/" + tot
                                         : std::to_string(first) + "-" + std::to_string(first + int64_t(n) - 1) + "/" + tot);
  if (!prefer.count.empty()) res.set_header("Preference-Applied", "count=" + prefer.count);
  // Partial content is reported only when a count is known and the page holds fewer rows than it.
  // An empty page at or past the end, such as offset 100 of 57, still counts as 200.
  int status = total && int64_t(n) < *total && !(n == 0 && first >= *total) ? 206 : 200;
  // With exactly one row, removing the outer brackets leaves the bare object.
  if (object) body = body.substr(1, body.size() - 2);
  send_json(res, status, body, media_content_type(media).c_str());
}

// ---- writes -----------------------------------------------------------------------------------------

using Values = std::vector<std::pair<const Column *, std::optional<std::string>>>;

Json parse_json_body(const httplib::Request &req) {
  if (req.body.size() > limits::kMaxRestBody) fail(413, "PGRST413", "Payload Too Large");
  // Nesting is measured on the raw text before parsing, so a very deep body never reaches the
  // parser.
  if (!json_depth_within(req.body, kMaxJsonDepth)) fail(400, "54001", "stack depth limit exceeded");
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_array())) fail(400, "PGRST102", "Empty or invalid json");
  // An array may hold only objects. An empty one passes, and handle_post then writes nothing and
  // answers 201.
  if (j.is_array())
    for (const auto &r : j)
      if (!r.is_object()) fail(400, "PGRST102", "All object keys must match");
  return j;
}

// Gives one entry per key, in the order of `keys`. A key the row lacks becomes NULL, so in a bulk
// insert a field given by only some rows is null in the others and gets no default. The column
// pointers refer to the catalogue and outlive the request.
Values row_values(const Table &t, const Json &row, const std::vector<std::string> &keys) {
  Values out;
  for (const auto &k : keys) {
    const Column *col = t.find(k);
    if (!col) fail(400, "PGRST204", "Could not find the '" + k + "' column of '" + t.name + "' in the schema cache");
    auto it = row.find(k);
    Json v = it == row.end() ? Json(nullptr) : *it;
    auto r = convert_json(*col, v);
    if (auto *e = std::get_if<RestError>(&r)) throw *e;
    out.emplace_back(col, std::get<std::optional<std::string>>(r));
  }
  return out;
}

// Null means the column is not being written at all, which differs from a pointer to an empty
// optional, meaning an explicit NULL. The pointer is into the vector, so adding an entry may
// invalidate it.
std::optional<std::string> *find_value(Values &v, std::string_view name) {
  for (auto &[c, val] : v)
    if (c->name == name) return &val;
  return nullptr;
}

// The owner and parent rules every written row must pass (the row-level security "with check").
void check_row(Conn &db, const Table &t, const Caller &c, Values &v, httplib::Response &res) {
  auto *owner = find_value(v, t.owner);
  // A write that leaves the owner alone passes, which is the normal PATCH. Setting it to NULL or
  // to another user is refused.
  if (owner && (!*owner || **owner != c.uid)) row_rule(t, !c.uid.empty(), res);
  if (t.parent) {
    const Table *parent = find_table(t.parent->table);
    auto *ref = find_value(v, t.parent->column);
    // A missing or NULL reference is not judged here and is left to the table's own constraints.
    if (parent && ref && *ref) {
      auto s = db.prepare("SELECT 1 FROM \"" + parent->name + "\" WHERE id = ? AND \"" + parent->owner + "\" = ?");
      s.bind(1, **ref).bind(2, c.uid);
      // A parent that does not exist and one owned by someone else get the same refusal, so the
      // answer does not tell which it was. A message, for example, needs a conversation of the
      // caller's.
      if (!s.step()) row_rule(t, !c.uid.empty(), res);
    }
  }
}

void handle_post(App &app, const Table &t, const Caller &c, const Query &q, const Media &media,
                 const httplib::Request &req, httplib::Response &res) {
  // An anonymous caller can own no row, so the request ends before the body is parsed.
  if (c.uid.empty()) row_rule(t, false, res);
  Prefer prefer = prefer_of(req);
  Json body = parse_json_body(req);
  std::vector<Json> rows;
  if (body.is_array()) rows.assign(body.begin(), body.end());
  else rows.push_back(body);
  std::vector<std::string> keys;
  // The columns parameter fixes which fields are written, and body fields outside it are ignored.
  // Otherwise the keys of all rows are merged, each once: {a,b} and {b,c} give a, b, c.
  if (q.columns) {
    keys = *q.columns;
  } else {
    std::set<std::string> seen;
    for (const auto &r : rows)
      for (auto it = r.begin(); it != r.end(); ++it)
        if (seen.insert(it.key()).second) keys.push_back(it.key());
  }
  // Existing rows are looked up only by id below, so no other conflict target can be honoured.
  if (q.on_conflict && *q.on_conflict != "id")
    fail(400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT specification");
  bool upsert = prefer.resolution == "merge-duplicates" || prefer.resolution == "ignore-duplicates";
  bool representation = prefer.ret == "representation";
  std::vector<SelectItem> select = q.select;
  bool object = media.object;
  std::vector<std::string> out;
  bool inserted_any = false;
  // Kept outside the try block so that the handler for a database error can name the row that
  // failed.
  std::string current_id;
  {
    RowShape shape(t, select);
    app.db->write([&](Conn &tx) {
      try {
        for (const auto &r : rows) {
          Values v = row_values(t, r, keys);
          // Database defaults: a new id, the caller as owner, the current time.
          if (!find_value(v, t.owner)) v.emplace_back(t.find(t.owner), c.uid);
          if (!find_value(v, "id")) v.emplace_back(t.find("id"), uuid_v4());
          std::string now = format_time_pg(now_micros_unique());
          if (t.find("created_at") && !find_value(v, "created_at")) v.emplace_back(t.find("created_at"), now);
          if (t.find("updated_at") && !find_value(v, "updated_at")) v.emplace_back(t.find("updated_at"), now);
          // Runs after the defaults are in, so a row that names no owner is checked with the
          // caller already filled in.
          check_row(tx, t, c, v, res);
          auto *idv = find_value(v, "id");
          current_id = idv && *idv ? **idv : "";
          std::optional<std::string> existing_owner;
          // Without a merge or ignore preference no lookup is made, and a duplicate id is left to
          // fail on the primary key.
          if (upsert && idv && *idv) {
            auto s = tx.prepare("SELECT \"" + t.owner + "\" FROM \"" + t.name + "\" WHERE id = ?");
            s.bind(1, **idv);
            if (s.step()) existing_owner = s.text(0);
          }
          std::string sql;
          std::vector<std::optional<std::string>> binds;
          if (existing_owner) {
            // The UPDATE below matches on id alone, so this comparison is what keeps an upsert
            // from changing another user's row.
            if (*existing_owner != c.uid) row_rule(t, !c.uid.empty(), res);
            if (prefer.resolution == "ignore-duplicates") continue;
            sql = "UPDATE \"" + t.name + "\" SET ";
            bool first = true;
            for (const auto &k : keys) {
              // The id already matches, and a stamped updated_at is added separately below. Only
              // keys from the request are set, so defaults such as a fresh created_at do not
              // overwrite the existing row.
              if (k == "id" || (t.stamps_updated_at && k == "updated_at")) continue;
              sql += (first ? "\"" : ", \"") + k + "\" = ?";
              // The lookup cannot be null, because row_values made an entry for each key.
              binds.push_back(*find_value(v, k));
              first = false;
            }
            if (t.stamps_updated_at) {
              sql += first ? "updated_at = ?" : ", updated_at = ?";
              binds.push_back(format_time_pg(now_micros_unique()));
              first = false;
            }
            // When nothing is left to set, a no-op assignment keeps the statement valid and still
            // returns the row.
            if (first) sql += "id = id";
            sql += " WHERE id = ? RETURNING " + select_sql(select);
            binds.push_back(**idv);
          } else {
            sql = "INSERT INTO \"" + t.name + "\" (";
            std::string marks;
            for (std::size_t i = 0; i < v.size(); ++i) {
              sql += (i ? ", \"" : "\"") + v[i].first->name + "\"";
              marks += i ? ",?" : "?";
              binds.push_back(v[i].second);
            }
            sql += ") VALUES (" + marks + ") RETURNING " + select_sql(select);
            inserted_any = true;
          }
          run_returning(tx, sql, binds, shape, media.strip_nulls, out);
        }
      } catch (const DbError &e) {
        constraint_failed(t, e, current_id);
      }
      // Checked inside the write callback, so the failure leaves by exception before the write is
      // finished.
      if (representation && object && out.size() != 1) not_one_row(out.size());
    });
  }
  // One new row is enough for 201; 200 means that all rows given already existed and were merged
  // or skipped.
  int status = inserted_any || rows.empty() ? 201 : 200;
  // Every written row comes back from RETURNING, so `out` counts them (rows skipped as duplicates are not).
  res.set_header("Content-Range", prefer.count.empty() ? "*/*" : "*/" + std::to_string(out.size()));
  std::string pa = preference_applied(prefer);
  if (!pa.empty()) res.set_header("Preference-Applied", pa);
  if (!representation) {
    res.status = status;
    return;
  }
  send_rows(res, status, media, out);
}

void handle_patch_delete(App &app, const Table &t, const Caller &c, const Query &q, const Media &media,
                         const httplib::Request &req, httplib::Response &res, bool is_delete) {
  // Refuses a change or deletion without a filter, which would otherwise reach every row the
  // caller owns.
  if (q.filters.empty())
    fail(400, "21000", is_delete ? "DELETE requires a WHERE clause" : "UPDATE requires a WHERE clause");
  Prefer prefer = prefer_of(req);
  bool representation = prefer.ret == "representation";
  bool object = media.object;
  Where w = build_where(t, c, q.filters);
  // The new values are read before the writer is taken: it serves one request at a time.
  Values v;
  if (!is_delete) {
    // Unlike POST, an array is refused here: one set of values applies to all matching rows.
    Json body = parse_json_body(req);
    if (!body.is_object()) fail(400, "PGRST102", "Empty or invalid json");
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    v = row_values(t, body, keys);
  }
  std::vector<std::string> out;
  {
    RowShape shape(t, q.select);
    app.db->write([&](Conn &tx) {
      try {
        std::string sql;
        std::vector<std::optional<std::string>> binds;
        if (is_delete) {
          sql = "DELETE FROM \"" + t.name + "\"" + w.sql;
        } else {
          // The values are the same for each matching row, so one check before the statement
          // covers them all.
          check_row(tx, t, c, v, res);
          if (t.stamps_updated_at) {
            // Overwrites a client's own updated_at if the body has one, so the column is set once
            // and to the server's time.
            if (auto *u = find_value(v, "updated_at")) *u = format_time_pg(now_micros_unique());
            else v.emplace_back(t.find("updated_at"), format_time_pg(now_micros_unique()));
          }
          if (v.empty()) {
            // An empty body changes nothing, and an UPDATE needs at least one assignment. Reading
            // the matching rows instead gives the same answer an update would.
            sql = "SELECT " + select_sql(q.select) + " FROM \"" + t.name + "\"" + w.sql;
          } else {
            sql = "UPDATE \"" + t.name + "\" SET ";
            for (std::size_t i = 0; i < v.size(); ++i) {
              sql += (i ? ", \"" : "\"") + v[i].first->name + "\" = ?";
              binds.push_back(v[i].second);
            }
            sql += w.sql;
          }
        }
        // UPDATE and DELETE report their rows through RETURNING; the plain SELECT already lists
        // its columns.
        if (sql.rfind("SELECT", 0) != 0) sql += " RETURNING " + select_sql(q.select);
        // The WHERE placeholders come after those of SET in the text, so their values must be
        // added last.
        for (const auto &val : w.values) binds.push_back(val);
        run_returning(tx, sql, binds, shape, media.strip_nulls, out);
      } catch (const DbError &e) {
        constraint_failed(t, e, "");
      }
      // Failing here undoes the statement: over the limit, nothing changes.
      if (prefer.strict() && prefer.max_affected && int64_t(out.size()) > *prefer.max_affected)
        fail(400, "PGRST124", "Query result exceeds max-affected preference constraint",
             "The query affects " + std::to_string(out.size()) + " rows");
      // Applies even when no rows are to be sent back: asking for a single object demands that
      // exactly one row be affected.
      if (object && out.size() != 1) not_one_row(out.size());
    });
  }
  std::string total = prefer.count.empty() ? "*" : std::to_string(out.size());
  res.set_header("Content-Range", out.empty() ? "*/" + total : "0-" + std::to_string(out.size() - 1) + "/" + total);
  std::string pa = preference_applied(prefer);
  if (!pa.empty()) res.set_header("Preference-Applied", pa);
  if (!representation) {
    res.status = 204;
    return;
  }
  send_rows(res, 200, media, out);
}

void check_profile(const httplib::Request &req, bool reading) {
  // The schema is named in one header when reading and in another when writing. No header means
  // the default, public.
  std::string profile = req.get_header_value(reading ? "Accept-Profile" : "Content-Profile");
  if (!profile.empty() && profile != "public")
    fail(406, "PGRST106", "Invalid schema: " + profile, std::nullopt, "Only the following schemas are exposed: public");
}

// Runs one REST request after the gateway's key check, answering its refusals in PostgREST's shape.
template <class F>
void serve(App &app, const httplib::Request &req, httplib::Response &res, F &&work) {
  // On a failed key check nothing more is written here, and the work is not started.
  if (!check_api_key(app, req, res)) return;
  try {
    work();
  } catch (const RestError &e) {
    send_json(res, e.status, e.body(), "application/json; charset=utf-8");
  } catch (const DbError &e) {
    // The details go only to the log; the client gets a general message, with a separate code when
    // the database was merely busy.
    std::cerr << "rest: database error: " << e.what() << "\n";
    bool busy = db_busy(e);
    RestError r;
    r.status = db_error_status(e);
    r.code = busy ? "PGRST000" : "XX000";
    r.message = busy ? "The database is busy, try again" : "Unexpected failure";
    send_json(res, r.status, r.body(), "application/json; charset=utf-8");
  }
}

void handle(App &app, const httplib::Request &req, httplib::Response &res) {
  serve(app, req, res, [&] {
    std::string name = req.matches[1];
    bool reading = req.method == "GET" || req.method == "HEAD";
    // The order of the steps decides which error wins when several apply: schema, table, token,
    // query, then answer format. Nothing touches the table's rows until all have passed.
    check_profile(req, reading);
    const Table *t = find_table(name);
    if (!t) fail(404, "PGRST205", "Could not find the table 'public." + name + "' in the schema cache");
    Caller c = rest_caller(app, req, res);
    // The query is read from the raw target, which gives the ordered list of pairs, repeated keys
    // included, that parse_rest_query expects.
    auto qpos = req.target.find('?');
    Params params = qpos == std::string::npos ? Params{} : parse_query(std::string_view(req.target).substr(qpos + 1));
    auto parsed = parse_rest_query(*t, params);
    if (auto *e = std::get_if<RestError>(&parsed)) throw *e;
    // The reference points into `parsed`, which lives until the handler below returns.
    const Query &q = std::get<Query>(parsed);
    auto chosen = choose_media(req.get_header_value("Accept"));
    if (auto *e = std::get_if<RestError>(&chosen)) throw *e;
    const Media &media = std::get<Media>(chosen);
    if (reading) handle_get(app, *t, c, q, media, req, res);
    else if (req.method == "POST") handle_post(app, *t, c, q, media, req, res);
    else if (req.method == "PATCH") handle_patch_delete(app, *t, c, q, media, req, res, false);
    else handle_patch_delete(app, *t, c, q, media, req, res, true);
  });
}

// No database function is exposed, so every call gets PostgREST's answer for an unknown function, naming
// the arguments it was given (sorted, as PostgREST lists them).
void handle_rpc(App &app, const httplib::Request &req, httplib::Response &res) {
  serve(app, req, res, [&] {
    bool reading = req.method == "GET" || req.method == "HEAD";
    check_profile(req, reading);
    // The caller is not needed, but a bad token must still be refused with 401 before the 404.
    rest_caller(app, req, res);
    std::string name = "public." + std::string(req.matches[1]);
    std::set<std::string> args;
    if (reading) {
      auto qpos = req.target.find('?');
      if (qpos != std::string::npos)
        for (auto &[k, v] : parse_query(std::string_view(req.target).substr(qpos + 1)))
          if (k != "select" && k != "order" && k != "limit" && k != "offset" && k != "columns") args.insert(k);
    } else if (!req.body.empty()) {
      Json body = parse_json_body(req);
      // An array body has no names to list, so it is answered as a call without parameters.
      if (body.is_object())
        for (auto it = body.begin(); it != body.end(); ++it) args.insert(it.key());
    }
    std::string list;
    // The set is ordered and free of repeats, so a body with keys b and a is reported as (a, b).
    for (const auto &a : args) list += (list.empty() ? "" : ", ") + a;
    if (args.empty())
      fail(404, "PGRST202", "Could not find the function " + name + " without parameters in the schema cache",
           "Searched for the function " + name +
               " without parameters or with a single unnamed json/jsonb parameter, but no matches were found in "
               "the schema cache.");
    fail(404, "PGRST202", "Could not find the function " + name + "(" + list + ") in the schema cache",
         "Searched for the function " + name + " with parameters " + list +
             " or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.");
  });
}
}  // namespace

void install_rest(httplib::Server &svr, App &app) {
  // The handlers hold a reference to the app, so it must outlive the server.
  auto h = [&app](const httplib::Request &req, httplib::Response &res) { handle(app, req, res); };
  // The name is a single path segment, so a path such as /rest/v1/rpc/name does not match here and
  // goes to the function routes below. A trailing slash is allowed.
  const char *pattern = R"(/rest/v1/([^/?]+)/?)";
  // The HTTP library sends HEAD requests to GET handlers too, which is why the handlers treat both
  // as reading.
  svr.Get(pattern, h);
  auto bounded = with_body(limits::kMaxRestBody, h);
  svr.Post(pattern, bounded);
  svr.Patch(pattern, bounded);
  svr.Delete(pattern, bounded);
  auto rpc = [&app](const httplib::Request &req, httplib::Response &res) { handle_rpc(app, req, res); };
  svr.Get(R"(/rest/v1/rpc/([^/?]+)/?)", rpc);
  svr.Post(R"(/rest/v1/rpc/([^/?]+)/?)", with_body(limits::kMaxRestBody, rpc));
}

}  // namespace ardil
