// SQLite connections, statement cache, reader pool, write transactions and the schema.
#include "db.hpp"

#include <sqlite3.h>

namespace ardil {

namespace {
constexpr std::size_t kStatementCacheLimit = 256;
constexpr int kBusyTimeoutMs = 10000;

// The three tables of the product, the auth tables behind them, and the rules the database keeps by
// itself: a conversation's updated_at follows its newest message; removing a conversation removes its
// messages; removing an account removes everything it owns.
constexpr const char *kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT UNIQUE,
  phone TEXT UNIQUE,
  password_hash TEXT,
  email_confirmed_at INTEGER,
  phone_confirmed_at INTEGER,
  confirmation_sent_at INTEGER,
  new_email TEXT,
  email_change_sent_at INTEGER,
  last_sign_in_at INTEGER,
  banned_until INTEGER,
  app_metadata TEXT NOT NULL DEFAULT '{}',
  user_metadata TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS identities (
  id TEXT PRIMARY KEY,
  provider_id TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  identity_data TEXT NOT NULL DEFAULT '{}',
  email TEXT,
  last_sign_in_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (provider, provider_id)
);
CREATE INDEX IF NOT EXISTS identities_user ON identities(user_id);
CREATE TABLE IF NOT EXISTS one_time_codes (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  redirect_to TEXT,
  sent_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, kind)
);
CREATE INDEX IF NOT EXISTS one_time_codes_hash ON one_time_codes(token_hash);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  amr_method TEXT NOT NULL,
  amr_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  refreshed_at INTEGER
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  nonce TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  parent_id INTEGER,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS refresh_tokens_session ON refresh_tokens(session_id, revoked);

CREATE TABLE IF NOT EXISTS passkeys (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  credential_id TEXT NOT NULL UNIQUE,
  public_key TEXT NOT NULL,
  alg INTEGER NOT NULL,
  sign_count INTEGER NOT NULL DEFAULT 0,
  aaguid TEXT NOT NULL,
  transports TEXT NOT NULL DEFAULT '[]',
  backup_eligible INTEGER NOT NULL DEFAULT 0,
  backed_up INTEGER NOT NULL DEFAULT 0,
  friendly_name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_used_at INTEGER
);
CREATE INDEX IF NOT EXISTS passkeys_user ON passkeys(user_id, created_at);
CREATE TABLE IF NOT EXISTS webauthn_challenges (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  user_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  challenge TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS webauthn_challenges_expiry ON webauthn_challenges(expires_at);

CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  email TEXT,
  display_name TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  model TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS conversations_user_updated ON conversations(user_id, updated_at);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL CONSTRAINT messages_role_check CHECK (role IN ('user', 'assistant')),
  content TEXT NOT NULL,
  model TEXT,
  created_at TEXT NOT NULL,
  metadata TEXT
);
CREATE INDEX IF NOT EXISTS messages_conversation_created ON messages(conversation_id, created_at);
CREATE INDEX IF NOT EXISTS messages_user_created ON messages(user_id, created_at);
CREATE TRIGGER IF NOT EXISTS messages_touch_conversation AFTER INSERT ON messages BEGIN
  UPDATE conversations SET updated_at = NEW.created_at
   WHERE id = NEW.conversation_id AND updated_at < NEW.created_at;
END;
)SQL";

// Columns added after a table was first made: databases written by an older server get them on open.
struct AddedColumn {
  const char *table, *column, *definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"one_time_codes", "attempts", "INTEGER NOT NULL DEFAULT 0"},
};

void add_missing_columns(Conn &c) {
  for (const auto &a : kAddedColumns) {
    auto s = c.prepare(std::string("SELECT 1 FROM pragma_table_info('") + a.table + "') WHERE name = ?");
    s.bind(1, std::string_view(a.column));
    if (s.step()) continue;
    c.exec(std::string("ALTER TABLE ") + a.table + " ADD COLUMN " + a.column + " " + a.definition);
  }
}
}  // namespace

bool db_busy(const DbError &e) {
  int primary = e.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

int db_error_status(const DbError &e, bool keeps_session) { return keeps_session || db_busy(e) ? 503 : 500; }

Stmt::~Stmt() {
  if (!s_) return;
  if (!busy_) {
    sqlite3_finalize(s_);
    return;
  }
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  *busy_ = false;
}

Stmt &Stmt::bind(int i, std::string_view t) {
  int rc = sqlite3_bind_text(s_, i, t.data(), int(t.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}
Stmt &Stmt::bind(int i, const std::optional<std::string> &t) { return t ? bind(i, std::string_view(*t)) : bind_null(i); }
Stmt &Stmt::bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}
Stmt &Stmt::bind_null(int i) {
  int rc = sqlite3_bind_null(s_, i);
  if (rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}
bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_->fail(rc);
}
int Stmt::columns() const { return sqlite3_column_count(s_); }
bool Stmt::is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
std::string_view Stmt::view(int i) const {
  auto p = reinterpret_cast<const char *>(sqlite3_column_text(s_, i));
  return p ? std::string_view(p, std::size_t(sqlite3_column_bytes(s_, i))) : std::string_view{};
}
std::string Stmt::text(int i) const { return std::string(view(i)); }
std::optional<std::string> Stmt::opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}
int64_t Stmt::integer(int i) const { return sqlite3_column_int64(s_, i); }
std::optional<int64_t> Stmt::opt_integer(int i) const {
  if (is_null(i)) return std::nullopt;
  return integer(i);
}

Conn::Conn(const std::string &path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError(rc, "cannot open " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // FULL: a transaction reported as committed survives a crash of the process or of the machine.
  exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; PRAGMA cache_size = -2048;");
}

Conn::~Conn() {
  for (auto &[_, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close(db_);
}

void Conn::fail(int rc) { throw DbError(sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : rc, sqlite3_errmsg(db_)); }

void Conn::exec(const std::string &sql) {
  char *err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    throw DbError(sqlite3_extended_errcode(db_), msg);
  }
}

Stmt Conn::prepare(const std::string &sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !*it->second.busy) {
    *it->second.busy = true;
    return Stmt(it->second.stmt, this, it->second.busy.get());
  }
  sqlite3_stmt *s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  // The same text already in use further up the call stack gets a statement of its own.
  if (it != cache_.end()) return Stmt(s, this, nullptr);
  if (cache_.size() >= kStatementCacheLimit) {
    for (auto c = cache_.begin(); c != cache_.end();) {
      if (*c->second.busy) {
        ++c;
      } else {
        sqlite3_finalize(c->second.stmt);
        c = cache_.erase(c);
      }
    }
  }
  auto &entry = cache_[sql];
  entry.stmt = s;
  entry.busy = std::make_unique<bool>(true);
  return Stmt(s, this, entry.busy.get());
}

int64_t Conn::changes() const { return sqlite3_changes64(db_); }
int64_t Conn::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

ReadLease::~ReadLease() {
  if (conn_) db_->give_back(std::move(conn_));
}

WriteTx::WriteTx(Database &db, std::unique_lock<std::mutex> lock, Conn &c)
    : db_(&db), lock_(std::move(lock)), conn_(&c) {
  if (!db_->open_) {
    conn_->exec("BEGIN IMMEDIATE");
    db_->open_ = true;
  }
  try {
    conn_->exec("SAVEPOINT request");
  } catch (...) {
    if (db_->pending_ == 0) db_->end_batch_locked(false);
    throw;
  }
}

WriteTx::~WriteTx() {
  if (done_ || !lock_.owns_lock()) return;
  try {
    conn_->exec("ROLLBACK TO request; RELEASE request");
    // Nothing of another request waits in the batch: close it now rather than keep it open.
    if (db_->pending_ == 0) db_->end_batch_locked(false);
  } catch (...) {
    try {
      db_->end_batch_locked(false);
    } catch (...) {
    }
  }
}

void WriteTx::commit() {
  conn_->exec("RELEASE request");
  done_ = true;
  ++db_->pending_;
  uint64_t mine = db_->batch_;
  lock_.unlock();
  db_->flush(mine);
}

void Database::end_batch_locked(bool commit) {
  if (!open_) return;
  uint64_t b = batch_;
  ++batch_;
  pending_ = 0;
  open_ = false;
  if (!commit) {
    writer_->exec("ROLLBACK");
    return;
  }
  try {
    writer_->exec("COMMIT");
  } catch (...) {
    failed_.push_back(b);
    if (failed_.size() > 64) failed_.erase(failed_.begin());
    try {
      writer_->exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

void Database::flush(uint64_t b) {
  std::unique_lock lk(write_mu_);
  if (open_ && batch_ == b) {
    end_batch_locked(true);
    return;
  }
  for (uint64_t f : failed_)
    if (f == b) throw DbError(SQLITE_IOERR, "the batch holding this write could not be committed");
}

Database::~Database() {
  std::lock_guard g(write_mu_);
  try {
    end_batch_locked(true);
  } catch (...) {
  }
}

Database::Database(const std::string &path, std::size_t max_readers) : path_(path), max_readers_(max_readers) {
  writer_ = std::make_unique<Conn>(path);
  writer_->exec("PRAGMA journal_mode = WAL");
  writer_->exec("BEGIN IMMEDIATE");
  try {
    writer_->exec(kSchema);
    add_missing_columns(*writer_);
    writer_->exec("COMMIT");
  } catch (...) {
    writer_->exec("ROLLBACK");
    throw;
  }
}

ReadLease Database::read() {
  std::unique_lock lk(pool_mu_);
  for (;;) {
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return ReadLease(this, std::move(c));
    }
    if (open_readers_ < max_readers_) {
      ++open_readers_;
      lk.unlock();
      try {
        return ReadLease(this, std::make_unique<Conn>(path_));
      } catch (...) {
        std::lock_guard g(pool_mu_);
        --open_readers_;
        throw;
      }
    }
    pool_cv_.wait(lk);
  }
}

void Database::give_back(std::unique_ptr<Conn> c) {
  {
    std::lock_guard g(pool_mu_);
    idle_.push_back(std::move(c));
  }
  pool_cv_.notify_one();
}

WriteTx Database::write() { return WriteTx(*this, std::unique_lock(write_mu_), *writer_); }

}  // namespace ardil
