// Passkeys and WebAuthn challenges in SQLite.
#include "store_passkeys.hpp"

namespace ardil {

namespace {
// Keeps each user's WebAuthn credentials and the pending challenges, reading and writing rows by
// column position. Passkey lookups share this column list and one row reader, so they give
// complete rows. Renaming and deleting match id and owner together and report whether a row was
// hit, while record_passkey_use goes by id alone and relies on its caller having found the right
// passkey. Expired challenges are dropped only when a new one is inserted, so find_challenge can
// return one that is past its time and its caller must compare expires_at.
constexpr const char *kPasskeyColumns =
    "id, user_id, credential_id, public_key, alg, sign_count, aaguid, transports, backup_eligible, backed_up, "
    "friendly_name, created_at, last_used_at";

// The statement must already be on a row; the indexes follow kPasskeyColumns from 0, while
// insert_passkey binds the same order from 1.
PasskeyRow read_passkey(Stmt &s) {
  PasskeyRow p;
  p.id = s.text(0);
  p.user_id = s.text(1);
  p.credential_id = s.text(2);
  p.public_key = s.text(3);
  p.alg = int(s.integer(4));
  p.sign_count = s.integer(5);
  p.aaguid = s.text(6);
  p.transports = s.text(7);
  p.backup_eligible = s.integer(8) != 0;
  p.backed_up = s.integer(9) != 0;
  p.friendly_name = s.text(10);
  p.created_at = s.integer(11);
  p.last_used_at = s.opt_integer(12);
  return p;
}

// `where` is SQL text and must hold one ? for `a`, plus a second exactly when `b` is given.
std::optional<PasskeyRow> one_passkey(Conn &c, const std::string &where, const std::string &a,
                                      const std::optional<std::string> &b = std::nullopt) {
  auto s = c.prepare(std::string("SELECT ") + kPasskeyColumns + " FROM passkeys WHERE " + where);
  s.bind(1, a);
  if (b) s.bind(2, *b);
  if (!s.step()) return std::nullopt;
  PasskeyRow p = read_passkey(s);
  s.run();
  return p;
}
}  // namespace

void insert_passkey(Conn &c, const PasskeyRow &p) {
  auto s = c.prepare(std::string("INSERT INTO passkeys (") + kPasskeyColumns + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
  s.bind(1, p.id).bind(2, p.user_id).bind(3, p.credential_id).bind(4, p.public_key).bind(5, p.alg);
  s.bind(6, p.sign_count).bind(7, p.aaguid).bind(8, p.transports).bind(9, int(p.backup_eligible));
  s.bind(10, int(p.backed_up)).bind(11, p.friendly_name).bind(12, p.created_at);
  p.last_used_at ? s.bind(13, *p.last_used_at) : s.bind_null(13);
  s.run();
}

std::vector<PasskeyRow> list_passkeys(Conn &c, const std::string &user_id) {
  auto s = c.prepare(std::string("SELECT ") + kPasskeyColumns +
                     " FROM passkeys WHERE user_id = ? ORDER BY created_at, rowid");
  s.bind(1, user_id);
  std::vector<PasskeyRow> out;
  while (s.step()) out.push_back(read_passkey(s));
  return out;
}

int64_t count_passkeys(Conn &c, const std::string &user_id) {
  auto s = c.prepare("SELECT count(*) FROM passkeys WHERE user_id = ?");
  s.bind(1, user_id);
  // count(*) without GROUP BY gives one row even when nothing matches, so the step needs no check.
  s.step();
  int64_t n = s.integer(0);
  s.run();
  return n;
}

// Searches across all users; the account is learned from the row's user_id.
std::optional<PasskeyRow> find_passkey_by_credential(Conn &c, const std::string &credential_id) {
  return one_passkey(c, "credential_id = ?", credential_id);
}

std::optional<PasskeyRow> find_passkey(Conn &c, const std::string &id, const std::string &user_id) {
  return one_passkey(c, "id = ? AND user_id = ?", id, user_id);
}

// False covers both an unknown id and another user's passkey. Setting the same name again still
// returns true, since SQLite counts matched rows.
bool rename_passkey(Conn &c, const std::string &id, const std::string &user_id, const std::string &name) {
  auto s = c.prepare("UPDATE passkeys SET friendly_name = ? WHERE id = ? AND user_id = ?");
  s.bind(1, name).bind(2, id).bind(3, user_id);
  s.run();
  return c.changes() > 0;
}

bool delete_passkey(Conn &c, const std::string &id, const std::string &user_id) {
  auto s = c.prepare("DELETE FROM passkeys WHERE id = ? AND user_id = ?");
  s.bind(1, id).bind(2, user_id);
  s.run();
  return c.changes() > 0;
}

// Stores sign_count as given; any comparison with the previous count has to come before this call.
void record_passkey_use(Conn &c, const std::string &id, int64_t sign_count, bool backed_up, int64_t now) {
  auto s = c.prepare("UPDATE passkeys SET sign_count = ?, backed_up = ?, last_used_at = ? WHERE id = ?");
  s.bind(1, sign_count).bind(2, int(backed_up)).bind(3, now).bind(4, id);
  s.run();
}

void insert_challenge(Conn &c, const ChallengeRow &row, int64_t now) {
  // The comparison is strict: at now = 1000 a challenge expiring at 999 goes and one expiring at
  // 1000 stays.
  auto purge = c.prepare("DELETE FROM webauthn_challenges WHERE expires_at < ?");
  purge.bind(1, now);
  purge.run();
  auto s = c.prepare("INSERT INTO webauthn_challenges (id, kind, user_id, challenge, expires_at) VALUES (?,?,?,?,?)");
  s.bind(1, row.id).bind(2, row.kind).bind(3, row.user_id).bind(4, row.challenge).bind(5, row.expires_at);
  s.run();
}

int64_t count_challenges(Conn &c) {
  auto s = c.prepare("SELECT count(*) FROM webauthn_challenges");
  s.step();
  int64_t n = s.integer(0);
  s.run();
  return n;
}

// Reading does not use a challenge up; it can be found again until delete_challenge or a purge
// removes it.
std::optional<ChallengeRow> find_challenge(Conn &c, const std::string &id) {
  auto s = c.prepare("SELECT id, kind, user_id, challenge, expires_at FROM webauthn_challenges WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  ChallengeRow r{s.text(0), s.text(1), s.opt_text(2), s.text(3), s.integer(4)};
  s.run();
  return r;
}

void delete_challenge(Conn &c, const std::string &id) {
  auto s = c.prepare("DELETE FROM webauthn_challenges WHERE id = ?");
  s.bind(1, id);
  s.run();
}

}  // namespace ardil
