// SQLite connections, statement cache, reader pool, write transactions and the schema.
#include "db.hpp"

#include <sqlite3.h>

#include <climits>
#include <iostream>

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

WriteTx::WriteTx(Database &db, Conn &c) : db_(&db), conn_(&c) {
  db_->take_writer();
  try {
    if (!db_->open_) {
      conn_->exec("BEGIN IMMEDIATE");
      std::lock_guard g(db_->write_mu_);
      db_->open_ = true;
    }
    conn_->exec("SAVEPOINT request");
  } catch (...) {
    holds_ = false;
    db_->end_turn(false);
    throw;
  }
}

WriteTx::~WriteTx() {
  if (!holds_) return;
  holds_ = false;
  try {
    conn_->exec("ROLLBACK TO request; RELEASE request");
  } catch (...) {
    // The savepoint could not be undone alone: the whole batch goes, and its requests hear of it.
    std::unique_lock lk(db_->write_mu_);
    try {
      db_->end_batch(lk, false);
    } catch (...) {
    }
  }
  try {
    db_->end_turn(false);
  } catch (...) {
  }
}

void WriteTx::commit() {
  conn_->exec("RELEASE request");  // on failure the destructor undoes the savepoint
  holds_ = false;
  db_->end_turn(true);
}

void Database::take_writer() {
  std::unique_lock lk(write_mu_);
  if (!held_ && waiting_.empty()) {
    held_ = true;
    return;
  }
  Turn turn;
  waiting_.push_back(&turn);
  turn.cv.wait(lk, [&] { return turn.go; });  // the writer was handed over: held_ stays true
}

void Database::hand_on_locked() {
  if (waiting_.empty()) {
    held_ = false;
    return;
  }
  Turn *next = waiting_.front();
  waiting_.pop_front();
  next->go = true;
  next->cv.notify_one();
}

bool Database::batch_full_locked() const {
  return pending_ >= limits::kWriteBatchMaxWrites ||
         (pending_ > 0 && Clock::now() - first_pending_ >= std::chrono::microseconds(limits::kWriteBatchMaxMicros));
}

bool Database::batch_due_locked() const {
  if (!open_) return false;
  if (pending_ == 0) return waiting_.empty();  // nothing to keep: close rather than hold the write lock
  return waiting_.empty() || batch_full_locked();
}

void Database::end_batch(std::unique_lock<std::mutex> &lk, bool commit) {
  if (!open_) return;
  uint64_t b = batch_;
  bool kept = pending_ > 0;
  bool ok = true;
  std::exception_ptr err;
  // COMMIT and its sync run without the lock, so that arriving requests can queue for the writer.
  lk.unlock();
  try {
    writer_->exec(commit ? "COMMIT" : "ROLLBACK");
  } catch (...) {
    ok = false;
    err = std::current_exception();
    try {
      writer_->exec("ROLLBACK");
    } catch (...) {
    }
  }
  lk.lock();
  if (kept && (!commit || !ok)) {
    failed_.push_back(b);
    if (failed_.size() > 64) failed_.erase(failed_.begin());
  }
  ++batch_;
  pending_ = 0;
  open_ = false;
  batch_done_.notify_all();
  for (Turn *t : batch_work_) {
    if (kept && (!commit || !ok))
      t->error = std::make_exception_ptr(DbError(SQLITE_IOERR, "the batch holding this write could not be committed"));
    t->done = true;
    t->cv.notify_one();
  }
  batch_work_.clear();
  if (err) std::rethrow_exception(err);
}

void Database::end_turn(bool wrote) {
  std::unique_lock lk(write_mu_);
  uint64_t mine = batch_;
  if (wrote && pending_++ == 0) first_pending_ = Clock::now();
  finish_turn(lk);
  if (!wrote) return;
  batch_done_.wait(lk, [&] { return batch_ > mine; });
  for (uint64_t f : failed_)
    if (f == mine) throw DbError(SQLITE_IOERR, "the batch holding this write could not be committed");
}

void Database::run_write(Turn &me) {
  std::unique_lock lk(write_mu_);
  if (!held_ && waiting_.empty()) {
    held_ = true;
  } else {
    waiting_.push_back(&me);
    me.cv.wait(lk, [&] { return me.go || me.done; });
  }
  if (!me.done) {
    // This thread holds the writer: its own work first, then the work queued behind it, in order, until
    // the batch is full or a WriteTx (which runs its own statements) is next.
    for (Turn *t = &me;;) {
      run_work(lk, *t);
      if (waiting_.empty() || !waiting_.front()->call || batch_full_locked()) break;
      t = waiting_.front();
      waiting_.pop_front();
    }
    finish_turn(lk);
    me.cv.wait(lk, [&] { return me.done; });
  }
  if (me.error) std::rethrow_exception(me.error);
}

void Database::run_work(std::unique_lock<std::mutex> &lk, Turn &t) {
  bool begin = !open_;
  bool in_savepoint = false, undone = true;
  lk.unlock();
  try {
    if (begin) {
      writer_->exec("BEGIN IMMEDIATE");
      std::lock_guard g(write_mu_);
      open_ = true;
    }
    writer_->exec("SAVEPOINT request");
    in_savepoint = true;
    t.call(t.work, *writer_);
    writer_->exec("RELEASE request");
  } catch (...) {
    t.error = std::current_exception();
    if (in_savepoint) {
      try {
        writer_->exec("ROLLBACK TO request; RELEASE request");
      } catch (...) {
        undone = false;
      }
    }
  }
  lk.lock();
  if (!undone) {
    // The savepoint could not be undone alone: the whole batch goes, and its requests hear of it.
    try {
      end_batch(lk, false);
    } catch (...) {
    }
  }
  if (t.error) {
    t.done = true;  // nothing of it is kept, so it need not wait for the batch
    t.cv.notify_one();
    return;
  }
  if (pending_++ == 0) first_pending_ = Clock::now();
  batch_work_.push_back(&t);
}

void Database::finish_turn(std::unique_lock<std::mutex> &lk) {
  if (batch_due_locked()) {
    try {
      end_batch(lk, pending_ > 0);
    } catch (const DbError &) {
      // A failed COMMIT is told to each of its requests below, this one too.
    }
    if (ck_rest_due_ && !open_) {
      // Between two batches, by the request that holds the writer already (handing it to the checkpointer
      // would cost a wait for that thread to be scheduled): the batch's requests are answered meanwhile.
      lk.unlock();
      copy_rest_of_log();
      lk.lock();
    }
  }
  hand_on_locked();
}

Database::~Database() {
  {
    std::lock_guard g(ck_mu_);
    ck_stop_ = true;
  }
  ck_cv_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
  ck_conn_.reset();
  {
    std::unique_lock lk(write_mu_);
    try {
      end_batch(lk, pending_ > 0);
    } catch (...) {
    }
  }
  // The whole log goes into the database file and the log is emptied, so that ardil.db alone holds every
  // write once the server has stopped, even while another connection keeps the files open.
  std::lock_guard run(ck_run_mu_);
  note_checkpoint(sqlite3_wal_checkpoint_v2(writer_->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
                  writer_->handle());
}

Database::Database(const std::string &path, std::size_t max_readers, LogLimits log)
    : path_(path), log_(log), max_readers_(max_readers) {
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
  // Replaces SQLite's own checkpoint, which runs inside the COMMIT that carries the log past its limit, so
  // that the batch and every request queued behind it wait for the whole copy and its syncs.
  ck_next_at_ = log_.checkpoint_pages;
  sqlite3_wal_hook(writer_->handle(), &Database::on_commit, this);
  ck_conn_ = std::make_unique<Conn>(path);
  sqlite3_busy_handler(ck_conn_->handle(), &Database::on_readers_busy, nullptr);
  checkpointer_ = std::thread([this] { checkpoint_loop(); });
}

int Database::on_commit(void *p, sqlite3 *db, const char *name, int pages) {
  auto *self = static_cast<Database *>(p);
  {
    std::lock_guard g(self->ck_mu_);
    if (pages < self->ck_pages_) {  // this commit wrote from the log's beginning again
      ++self->ck_restarts_;
      self->ck_next_at_ = std::min(self->ck_next_at_, self->log_.checkpoint_pages);
    }
    self->ck_pages_ = pages;
    if (pages >= self->ck_next_at_ && !self->ck_due_) {
      self->ck_due_ = true;
      self->ck_cv_.notify_one();
    }
  }
  if (pages >= self->log_.max_pages) {
    // The background copies have not restarted the log: copy the rest now and wait for the readers of its
    // older pages (this batch's requests wait too), so that the next commit writes from its beginning.
    std::lock_guard run(self->ck_run_mu_);
    self->note_checkpoint(sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr), db);
  }
  return SQLITE_OK;  // the commit itself succeeded, whatever became of the checkpoint
}

int Database::on_readers_busy(void *, int tries) {
  if (tries * limits::kWalRestartPollMicros >= limits::kWalRestartWaitMicros) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(limits::kWalRestartPollMicros));
  return 1;
}

void Database::checkpoint_loop() {
  std::unique_lock lk(ck_mu_);
  for (;;) {
    ck_cv_.wait(lk, [&] { return ck_stop_ || ck_due_; });
    if (ck_stop_) return;
    ck_due_ = false;
    ck_next_at_ = INT_MAX;  // no new order while this one runs
    lk.unlock();
    copy_log_beside_writes();
    lk.lock();
  }
}

void Database::copy_log_beside_writes() {
  sqlite3 *db = ck_conn_->handle();
  int rc;
  {
    // PASSIVE copies what no reader still needs and syncs the database file, beside the writes, without
    // the writer and without waiting for anyone. It cannot reach the end of a log that keeps growing.
    std::lock_guard run(ck_run_mu_);
    rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    note_checkpoint(rc, db);
  }
  if (rc == SQLITE_OK) {
    ck_rest_due_ = true;
  } else {
    std::lock_guard g(ck_mu_);
    ck_next_at_ = ck_pages_ + log_.retry_pages;
  }
}

void Database::copy_rest_of_log() {
  ck_rest_due_ = false;
  sqlite3 *db = ck_conn_->handle();
  std::lock_guard run(ck_run_mu_);
  // RESTART waits (briefly) for the reads begun on the log's older pages, so that the next batch can write
  // it again from its beginning.
  note_checkpoint(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr), db);
  // Should the log not restart after all (a read outlasted the wait, or the copy failed), the next try
  // waits for a few more pages. Set before the next commit, which may restart the log and so bring the
  // next try forward.
  std::lock_guard g(ck_mu_);
  ck_next_at_ = ck_pages_ + log_.retry_pages;
}

void Database::note_checkpoint(int rc, sqlite3 *db) {
  // Busy: another process runs a checkpoint, or readers outlasted the wait; a later one copies the rest.
  if ((rc & 0xff) == SQLITE_BUSY) return;
  std::optional<std::string> failure;
  if (rc != SQLITE_OK) failure = std::string(sqlite3_errstr(rc)) + " (" + sqlite3_errmsg(db) + ")";
  std::lock_guard g(ck_mu_);
  if (failure && failure != ck_failure_) std::cerr << "database: checkpoint failed: " << *failure << "\n";
  ck_failure_ = std::move(failure);
}

std::optional<std::string> Database::checkpoint_failure() {
  std::lock_guard g(ck_mu_);
  return ck_failure_;
}

uint64_t Database::log_restarts() {
  std::lock_guard g(ck_mu_);
  return ck_restarts_;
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

WriteTx Database::write() { return WriteTx(*this, *writer_); }

}  // namespace ardil
