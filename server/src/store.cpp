// Users, identities, one-time codes, sessions and refresh tokens in SQLite.
#include "store.hpp"

namespace ardil {

namespace {
// Moves accounts and their sign-in state between C++ structs and SQLite rows over a connection the
// caller passes in. A user is read and written whole: the row through this one column list, then
// the identities from their own table. One-time codes are kept one per user and kind, while
// refresh tokens hang off a session, point at a parent token and are revoked by flag. No function
// here opens a transaction, so a caller that needs several writes to stand or fall together must
// supply one. load_user and bind_user match this list by position.
constexpr const char *kUserColumns =
    "id, email, phone, password_hash, email_confirmed_at, phone_confirmed_at, confirmation_sent_at, new_email, "
    "email_change_sent_at, last_sign_in_at, banned_until, app_metadata, user_metadata, created_at, updated_at";

// Parsing with exceptions off turns malformed text into a discarded value instead of a throw. That
// value, like an array, a number or null, fails is_object and becomes {}, so callers can look up
// keys without checking first.
Json parse_object(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  return j.is_object() ? j : Json::object();
}

std::vector<Identity> load_identities(Conn &c, const std::string &user_id) {
  std::vector<Identity> out;
  // rowid settles equal timestamps, so the order is the same on each load; refresh_providers
  // depends on it when it takes the first identity as the main provider.
  auto s = c.prepare(
      "SELECT id, provider_id, user_id, provider, identity_data, email, last_sign_in_at, created_at, updated_at "
      "FROM identities WHERE user_id = ? ORDER BY created_at, rowid");
  s.bind(1, user_id);
  while (s.step()) {
    Identity i;
    i.id = s.text(0);
    i.provider_id = s.text(1);
    i.user_id = s.text(2);
    i.provider = s.text(3);
    i.identity_data = parse_object(s.view(4));
    i.email = s.opt_text(5);
    i.last_sign_in_at = s.opt_integer(6);
    i.created_at = s.integer(7);
    i.updated_at = s.integer(8);
    out.push_back(std::move(i));
  }
  return out;
}

// `where` is pasted into the SQL as a column name, so it must be a literal from the code, as in
// the four lookups below; only `value` is bound.
std::optional<User> load_user(Conn &c, const std::string &where, const std::string &value) {
  auto s = c.prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE " + where + " = ?");
  s.bind(1, value);
  if (!s.step()) return std::nullopt;
  User u;
  u.id = s.text(0);
  u.email = s.opt_text(1);
  u.phone = s.opt_text(2);
  u.password_hash = s.opt_text(3);
  u.email_confirmed_at = s.opt_integer(4);
  u.phone_confirmed_at = s.opt_integer(5);
  u.confirmation_sent_at = s.opt_integer(6);
  u.new_email = s.opt_text(7);
  u.email_change_sent_at = s.opt_integer(8);
  u.last_sign_in_at = s.opt_integer(9);
  u.banned_until = s.opt_integer(10);
  u.app_metadata = parse_object(s.view(11));
  u.user_metadata = parse_object(s.view(12));
  u.created_at = s.integer(13);
  u.updated_at = s.integer(14);
  s.run();
  u.identities = load_identities(c, u.id);
  return u;
}

// Parameter n is the nth name in kUserColumns, and update_user numbers its ?1 to ?15 the same way.
// A new column therefore changes this function, both statements and load_user, whose read indexes
// are one lower: email is bound at 2 and read at 1.
void bind_user(Stmt &s, const User &u) {
  s.bind(1, u.id);
  s.bind(2, u.email);
  s.bind(3, u.phone);
  s.bind(4, u.password_hash);
  // An empty optional is written as NULL, so resetting a field in the User also clears its column
  // on update_user.
  auto opt = [&](int i, const std::optional<int64_t> &v) { v ? s.bind(i, *v) : s.bind_null(i); };
  opt(5, u.email_confirmed_at);
  opt(6, u.phone_confirmed_at);
  opt(7, u.confirmation_sent_at);
  s.bind(8, u.new_email);
  opt(9, u.email_change_sent_at);
  opt(10, u.last_sign_in_at);
  opt(11, u.banned_until);
  s.bind(12, json_text(u.app_metadata));
  s.bind(13, json_text(u.user_metadata));
  s.bind(14, u.created_at);
  s.bind(15, u.updated_at);
}

// Inserts, or updates when the id already exists. The update leaves provider, provider_id, user_id
// and created_at as first stored, so changing those in the struct has no effect on an existing
// row.
void save_identity(Conn &c, const Identity &i) {
  auto s = c.prepare(
      "INSERT INTO identities (id, provider_id, user_id, provider, identity_data, email, last_sign_in_at, "
      "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
      "identity_data = excluded.identity_data, email = excluded.email, last_sign_in_at = excluded.last_sign_in_at, "
      "updated_at = excluded.updated_at");
  s.bind(1, i.id).bind(2, i.provider_id).bind(3, i.user_id).bind(4, i.provider).bind(5, json_text(i.identity_data));
  s.bind(6, i.email);
  i.last_sign_in_at ? s.bind(7, *i.last_sign_in_at) : s.bind_null(7);
  s.bind(8, i.created_at).bind(9, i.updated_at);
  s.run();
}
}  // namespace

// None of these lookups normalises its argument: addresses should arrive lower-cased and phones as
// digits without '+', the form User holds.
std::optional<User> find_user_by_id(Conn &c, const std::string &id) { return load_user(c, "id", id); }
std::optional<User> find_user_by_email(Conn &c, const std::string &e) { return load_user(c, "email", e); }
std::optional<User> find_user_by_phone(Conn &c, const std::string &p) { return load_user(c, "phone", p); }
std::optional<User> find_user_by_new_email(Conn &c, const std::string &e) { return load_user(c, "new_email", e); }

// The users row goes in before the identities, which refer to it through user_id.
void insert_user(Conn &c, const User &u) {
  auto s = c.prepare(std::string("INSERT INTO users (") + kUserColumns + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  bind_user(s, u);
  s.run();
  for (const auto &i : u.identities) save_identity(c, i);
}

// Overwrites the whole row from the struct, so `u` should be freshly loaded; a stale copy would
// put old values back. Identities are only added or updated: one dropped from u.identities keeps
// its row and returns on the next load.
void update_user(Conn &c, const User &u) {
  // ?1 both selects the row and sets id, so an account's id cannot be changed this way.
  auto s = c.prepare(
      "UPDATE users SET id = ?1, email = ?2, phone = ?3, password_hash = ?4, email_confirmed_at = ?5, "
      "phone_confirmed_at = ?6, confirmation_sent_at = ?7, new_email = ?8, email_change_sent_at = ?9, "
      "last_sign_in_at = ?10, banned_until = ?11, app_metadata = ?12, user_metadata = ?13, created_at = ?14, "
      "updated_at = ?15 WHERE id = ?1");
  bind_user(s, u);
  s.run();
  for (const auto &i : u.identities) save_identity(c, i);
}

// Takes the display name from the first of three metadata keys that holds a non-blank string; if
// none does, `name` stays unset.
void insert_profile(Conn &c, const User &u, int64_t now) {
  std::optional<std::string> name;
  for (const char *k : {"display_name", "full_name", "name"}) {
    auto it = u.user_metadata.find(k);
    // Metadata can hold any JSON type, and get<std::string> would throw on a number or null, so
    // such a key is passed over for the next one.
    if (it == u.user_metadata.end() || !it->is_string()) continue;
    std::string v = it->get<std::string>();
    auto first = v.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;  // blank names do not count
    // For "  Ada L " first is 2 and the last non-blank is at 6, so 6 - 2 + 1 = 5 characters
    // remain: "Ada L".
    name = v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1);
    break;
  }
  // A profile that already exists is left as it is, so a second call does not overwrite a name
  // changed since.
  auto s = c.prepare(
      "INSERT INTO profiles (id, email, display_name, created_at, updated_at) VALUES (?,?,?,?,?) "
      "ON CONFLICT(id) DO NOTHING");
  std::string t = format_time_pg(now);
  s.bind(1, u.id).bind(2, u.email).bind(3, name).bind(4, t).bind(5, t);
  s.run();
}

// Names the users table alone; what becomes of rows that refer to the user is up to the schema.
void delete_user(Conn &c, const std::string &id) {
  auto s = c.prepare("DELETE FROM users WHERE id = ?");
  s.bind(1, id);
  s.run();
}

// Changes only the struct, so update_user must follow for the result to be stored. Identities
// email, phone, email give providers ["email","phone"] and provider "email".
void refresh_providers(User &u) {
  Json providers = Json::array();
  for (const auto &i : u.identities) {
    bool seen = false;
    for (const auto &p : providers) seen = seen || p == i.provider;
    if (!seen) providers.push_back(i.provider);
  }
  // With no identities the earlier provider value stays, while providers becomes an empty array.
  if (!providers.empty()) u.app_metadata["provider"] = providers[0];
  u.app_metadata["providers"] = providers;
}

Json user_json(const User &u) {
  Json j;
  j["id"] = u.id;
  j["aud"] = "authenticated";
  j["role"] = "authenticated";
  // email and phone are always present, as "" when unset, unlike the optional times, whose keys
  // are left out.
  j["email"] = u.email.value_or("");
  if (u.email_confirmed_at) j["email_confirmed_at"] = format_time_z(*u.email_confirmed_at);
  j["phone"] = u.phone.value_or("");
  if (u.phone_confirmed_at) j["phone_confirmed_at"] = format_time_z(*u.phone_confirmed_at);
  if (u.confirmation_sent_at) j["confirmation_sent_at"] = format_time_z(*u.confirmation_sent_at);
  // confirmed_at is the earlier of the two confirmations: email at 500 and phone at 300 give 300,
  // and one alone is used as it is.
  std::optional<int64_t> confirmed;
  if (u.email_confirmed_at) confirmed = u.email_confirmed_at;
  if (u.phone_confirmed_at && (!confirmed || *u.phone_confirmed_at < *confirmed)) confirmed = u.phone_confirmed_at;
  if (confirmed) j["confirmed_at"] = format_time_z(*confirmed);
  if (u.new_email) j["new_email"] = *u.new_email;
  if (u.email_change_sent_at) j["email_change_sent_at"] = format_time_z(*u.email_change_sent_at);
  if (u.last_sign_in_at) j["last_sign_in_at"] = format_time_z(*u.last_sign_in_at);
  if (u.banned_until) j["banned_until"] = format_time_z(*u.banned_until);
  j["app_metadata"] = u.app_metadata;
  j["user_metadata"] = u.user_metadata;
  Json ids = Json::array();
  for (const auto &i : u.identities) {
    Json ij;
    // The names shift here: the row's own id goes out as identity_id, and the provider's subject
    // takes the key id.
    ij["identity_id"] = i.id;
    ij["id"] = i.provider_id;
    ij["user_id"] = i.user_id;
    ij["identity_data"] = i.identity_data;
    ij["provider"] = i.provider;
    if (i.last_sign_in_at) ij["last_sign_in_at"] = format_time_z(*i.last_sign_in_at);
    ij["created_at"] = format_time_z(i.created_at);
    ij["updated_at"] = format_time_z(i.updated_at);
    if (i.email) ij["email"] = *i.email;
    ids.push_back(std::move(ij));
  }
  j["identities"] = std::move(ids);
  j["created_at"] = format_time_z(u.created_at);
  j["updated_at"] = format_time_z(u.updated_at);
  j["is_anonymous"] = false;
  return j;
}

// A new code replaces the user's earlier one of the same kind, so the old hash no longer matches
// anything. Replacing also sets attempts back to 0; otherwise wrong tries against the old code
// would count against the new one.
void put_code(Conn &c, const OneTimeCode &code) {
  auto s = c.prepare(
      "INSERT INTO one_time_codes (user_id, kind, target, token_hash, redirect_to, sent_at) VALUES (?,?,?,?,?,?) "
      "ON CONFLICT(user_id, kind) DO UPDATE SET target = excluded.target, token_hash = excluded.token_hash, "
      "redirect_to = excluded.redirect_to, sent_at = excluded.sent_at, attempts = 0");
  s.bind(1, code.user_id).bind(2, code.kind).bind(3, code.target).bind(4, code.token_hash).bind(5, code.redirect_to);
  s.bind(6, code.sent_at);
  s.run();
}

namespace {
// Expects a statement already stepped onto a row, with the seven columns in the order both SELECTs
// below use.
OneTimeCode read_code(Stmt &s) {
  OneTimeCode c;
  c.user_id = s.text(0);
  c.kind = s.text(1);
  c.target = s.text(2);
  c.token_hash = s.text(3);
  c.redirect_to = s.opt_text(4);
  c.sent_at = s.integer(5);
  c.attempts = int(s.integer(6));
  return c;
}
}  // namespace

// Neither this nor find_code_by_hash weighs age or tries, so the caller must judge sent_at and
// attempts itself.
std::optional<OneTimeCode> get_code(Conn &c, const std::string &user_id, const std::string &kind) {
  auto s = c.prepare(
      "SELECT user_id, kind, target, token_hash, redirect_to, sent_at, attempts FROM one_time_codes WHERE user_id = ? AND kind = ?");
  s.bind(1, user_id).bind(2, kind);
  if (!s.step()) return std::nullopt;
  return read_code(s);
}

std::optional<OneTimeCode> find_code_by_hash(Conn &c, const std::string &token_hash) {
  auto s = c.prepare(
      "SELECT user_id, kind, target, token_hash, redirect_to, sent_at, attempts FROM one_time_codes WHERE token_hash = ?");
  s.bind(1, token_hash);
  if (!s.step()) return std::nullopt;
  return read_code(s);
}

void clear_codes(Conn &c, const std::string &user_id) {
  auto s = c.prepare("DELETE FROM one_time_codes WHERE user_id = ?");
  s.bind(1, user_id);
  s.run();
}

void delete_code(Conn &c, const std::string &user_id, const std::string &kind) {
  auto s = c.prepare("DELETE FROM one_time_codes WHERE user_id = ? AND kind = ?");
  s.bind(1, user_id).bind(2, kind);
  s.run();
}

// Adding and reading back happen in one statement, so two tries at the same moment cannot both see
// the same count.
int count_wrong_attempt(Conn &c, const std::string &user_id, const std::string &kind) {
  auto s = c.prepare(
      "UPDATE one_time_codes SET attempts = attempts + 1 WHERE user_id = ? AND kind = ? RETURNING attempts");
  s.bind(1, user_id).bind(2, kind);
  // SQLite finishes the update before it hands back the first RETURNING row, so one step is
  // enough. 0 means there was no such code.
  return s.step() ? int(s.integer(0)) : 0;
}

void touch_session(Conn &c, const std::string &session_id) {
  auto s = c.prepare("UPDATE sessions SET refreshed_at = ? WHERE id = ?");
  s.bind(1, now_micros()).bind(2, session_id);
  s.run();
}

void set_profile_email(Conn &c, const std::string &user_id, const std::string &email) {
  auto s = c.prepare("UPDATE profiles SET email = ?, updated_at = ? WHERE id = ?");
  // Profile times are stored as formatted text, as in insert_profile, while the account tables
  // hold integers.
  s.bind(1, email).bind(2, format_time_pg(now_micros_unique())).bind(3, user_id);
  s.run();
}

SessionRow insert_session(Conn &c, const std::string &user_id, const std::string &amr_method) {
  SessionRow r{uuid_v4(), user_id, amr_method, now_seconds()};
  auto s = c.prepare("INSERT INTO sessions (id, user_id, amr_method, amr_at, created_at) VALUES (?,?,?,?,?)");
  // The units differ: amr_at is in seconds, created_at in microseconds.
  s.bind(1, r.id).bind(2, r.user_id).bind(3, r.amr_method).bind(4, r.amr_at).bind(5, now_micros());
  s.run();
  return r;
}

std::optional<SessionRow> find_session(Conn &c, const std::string &id) {
  auto s = c.prepare("SELECT id, user_id, amr_method, amr_at FROM sessions WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return SessionRow{s.text(0), s.text(1), s.text(2), s.integer(3)};
}

void delete_session(Conn &c, const std::string &id) {
  auto s = c.prepare("DELETE FROM sessions WHERE id = ?");
  s.bind(1, id);
  s.run();
}

void delete_sessions_of(Conn &c, const std::string &user_id, const std::optional<std::string> &except) {
  // IS NOT compares NULL as an ordinary value. With `except` empty and bound as NULL, each session
  // with an id matches and goes; != would yield NULL and delete nothing.
  auto s = c.prepare("DELETE FROM sessions WHERE user_id = ? AND id IS NOT ?");
  s.bind(1, user_id).bind(2, except);
  s.run();
}

// revoked is not among the inserted columns, so the row takes the schema's default, which
// active_refresh needs to be 0.
RefreshRow insert_refresh(Conn &c, const std::string &session_id, std::optional<int64_t> parent_id,
                          const std::string &nonce, const std::string &token_hash) {
  auto s = c.prepare(
      "INSERT INTO refresh_tokens (session_id, nonce, token_hash, parent_id, created_at) VALUES (?,?,?,?,?)");
  s.bind(1, session_id).bind(2, nonce).bind(3, token_hash);
  parent_id ? s.bind(4, *parent_id) : s.bind_null(4);
  s.bind(5, now_micros());
  s.run();
  RefreshRow r;
  // Has to be read before anything else is inserted on this connection, or it would name another
  // row.
  r.id = c.last_insert_id();
  r.session_id = session_id;
  r.nonce = nonce;
  r.parent_id = parent_id;
  return r;
}

namespace {
// Steps the statement itself, unlike read_code, so a caller that stepped first would lose its row.
std::optional<RefreshRow> read_refresh(Stmt &s) {
  if (!s.step()) return std::nullopt;
  RefreshRow r;
  r.id = s.integer(0);
  r.session_id = s.text(1);
  r.nonce = s.text(2);
  r.parent_id = s.opt_integer(3);
  r.revoked = s.integer(4) != 0;
  r.revoked_at = s.opt_integer(5);
  return r;
}
}  // namespace

// Revoked tokens are found too, so the caller must check `revoked` before accepting one.
std::optional<RefreshRow> find_refresh_by_hash(Conn &c, const std::string &token_hash) {
  auto s = c.prepare(
      "SELECT id, session_id, nonce, parent_id, revoked, revoked_at FROM refresh_tokens WHERE token_hash = ?");
  s.bind(1, token_hash);
  return read_refresh(s);
}

std::optional<RefreshRow> active_refresh(Conn &c, const std::string &session_id) {
  // The highest id is the newest: with 4 revoked and 7 and 9 live, this gives 9.
  auto s = c.prepare(
      "SELECT id, session_id, nonce, parent_id, revoked, revoked_at FROM refresh_tokens "
      "WHERE session_id = ? AND revoked = 0 ORDER BY id DESC LIMIT 1");
  s.bind(1, session_id);
  return read_refresh(s);
}

// The row stays, so its hash can still be recognised later. Revoking again moves revoked_at
// forward.
void revoke_refresh(Conn &c, int64_t id) {
  auto s = c.prepare("UPDATE refresh_tokens SET revoked = 1, revoked_at = ? WHERE id = ?");
  s.bind(1, now_micros()).bind(2, id);
  s.run();
}

}  // namespace ardil
