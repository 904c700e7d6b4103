// SQLite access: connections with cached prepared statements, a small pool of readers, one writer that
// holds every write in a transaction, the checkpoints of its write-ahead log, and the schema of the data
// directory's database.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "limits.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ardil {

struct DbError : std::runtime_error {
  int code;  // extended result code
  DbError(int c, const std::string &msg) : std::runtime_error(msg), code(c) {}
};

// The one map from database failures to HTTP statuses. A busy or locked database is worth trying again
// (503); anything else is an unexpected failure (500), unless `keeps_session`: auth answers every database
// failure with 503, because the client library keeps its session and retries after a 503 but signs the
// user out after any other failure of a refresh.
bool db_busy(const DbError &e);
int db_error_status(const DbError &e, bool keeps_session = false);

class Conn;

// A prepared statement borrowed from its connection's cache; reset and cleared when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3_stmt *s, Conn *c, bool *busy) : s_(s), conn_(c), busy_(busy) {}
  Stmt(const Stmt &) = delete;
  Stmt(Stmt &&o) noexcept : s_(o.s_), conn_(o.conn_), busy_(o.busy_) { o.s_ = nullptr; }
  ~Stmt();

  Stmt &bind(int i, std::string_view text);
  Stmt &bind(int i, const std::string &text) { return bind(i, std::string_view(text)); }
  Stmt &bind(int i, const char *text) { return bind(i, std::string_view(text)); }
  Stmt &bind(int i, const std::optional<std::string> &text);
  Stmt &bind(int i, int64_t v);
  Stmt &bind(int i, int v) { return bind(i, int64_t(v)); }
  Stmt &bind_null(int i);
  bool step();  // true while there is a row; throws DbError on failure
  void run() { while (step()) {} }

  int columns() const;
  bool is_null(int i) const;
  std::string text(int i) const;
  std::optional<std::string> opt_text(int i) const;
  std::string_view view(int i) const;
  int64_t integer(int i) const;
  std::optional<int64_t> opt_integer(int i) const;

 private:
  sqlite3_stmt *s_;
  Conn *conn_;
  bool *busy_;  // the cache entry's in-use mark; nullptr for a statement of its own, finalized at the end
};

class Conn {
 public:
  explicit Conn(const std::string &path);
  ~Conn();
  Conn(const Conn &) = delete;
  void exec(const std::string &sql);
  Stmt prepare(const std::string &sql);
  int64_t changes() const;
  int64_t last_insert_id() const;
  sqlite3 *handle() { return db_; }
  [[noreturn]] void fail(int rc);

 private:
  sqlite3 *db_ = nullptr;
  struct Cached {
    sqlite3_stmt *stmt;
    std::unique_ptr<bool> busy;
  };
  std::unordered_map<std::string, Cached> cache_;
};

class Database;

// A reader borrowed from the pool.
class ReadLease {
 public:
  ReadLease(Database *db, std::unique_ptr<Conn> c) : db_(db), conn_(std::move(c)) {}
  ReadLease(ReadLease &&) = default;
  ~ReadLease();
  Conn &operator*() { return *conn_; }
  Conn *operator->() { return conn_.get(); }

 private:
  Database *db_;
  std::unique_ptr<Conn> conn_;
};

// One request's writes on the single writer connection, inside a savepoint of the current batch; undone
// unless commit() ran. Requests take the writer one at a time, first come first served. commit() returns
// once the batch holding the writes is durably committed (several requests' savepoints share one COMMIT
// and one sync of the log), and throws DbError if it was not. The request's own thread runs the statements
// once the writer is handed to it; Database::write(work) queues work the holder can run instead, which
// spares a hand-over between threads per request and suits the frequent writes.
class WriteTx {
 public:
  WriteTx(Database &db, Conn &c);
  WriteTx(WriteTx &&o) noexcept : db_(o.db_), conn_(o.conn_), holds_(o.holds_) { o.holds_ = false; }
  ~WriteTx();
  void commit();
  Conn &operator*() { return *conn_; }
  Conn *operator->() { return conn_; }

 private:
  Database *db_;
  Conn *conn_;
  bool holds_ = true;  // this request holds the writer (until commit or rollback hands it on)
};

// When the write-ahead log is copied into the database file (a checkpoint), in pages of the log.
struct LogLimits {
  int checkpoint_pages = limits::kWalCheckpointPages;
  int retry_pages = limits::kWalCheckpointRetryPages;
  int max_pages = limits::kWalMaxPages;
};

class Database {
 public:
  explicit Database(const std::string &path, std::size_t max_readers = 8, LogLimits log = {});
  // Commits what is pending and copies the whole log into the database file.
  ~Database();
  ReadLease read();
  WriteTx write();
  // Runs `work(Conn &)` on the writer inside a savepoint of the current batch, and returns once the batch
  // holding its writes is durably committed (DbError if it was not). While other requests queue for the
  // writer, the thread that holds it runs their work too, back to back, so that the writer is not handed
  // from thread to thread for each request. An exception from `work` undoes only its own writes and is
  // rethrown here. `work` may run on another thread: it must not rely on thread-local state.
  template <class Work>
  void write(Work &&work) {
    Turn me;
    me.call = [](void *w, Conn &c) { (*static_cast<std::remove_reference_t<Work> *>(w))(c); };
    me.work = const_cast<void *>(static_cast<const void *>(&work));
    run_write(me);
  }
  const std::string &path() const { return path_; }
  // Why the last checkpoint failed, until one succeeds. Every committed write stays in the log meanwhile,
  // so nothing is lost, but the log grows; the failure is also written to the server's log.
  std::optional<std::string> checkpoint_failure();
  // How many times the log has started again from its beginning.
  uint64_t log_restarts();

 private:
  friend class ReadLease;
  friend class WriteTx;
  using Clock = std::chrono::steady_clock;
  struct Turn {  // a request waiting for the writer
    std::condition_variable cv;
    bool go = false;  // the writer was handed to this request's thread
    // The work of write(Work): the holder of the writer may run it in this request's place. Null for a
    // WriteTx, which runs its own statements once the writer is handed to it.
    void (*call)(void *, Conn &) = nullptr;
    void *work = nullptr;
    bool done = false;  // the work failed alone, or its batch ended (`error` says whether it was committed)
    std::exception_ptr error;
  };
  void give_back(std::unique_ptr<Conn> c);
  void take_writer();
  void run_write(Turn &me);
  // Runs one request's work in its own savepoint, by the holder of the writer; lk is dropped meanwhile.
  void run_work(std::unique_lock<std::mutex> &lk, Turn &t);
  bool batch_full_locked() const;
  // The holder's last step: commits the batch if it is due, copies the rest of the log if that is due, and
  // hands the writer to the next request.
  void finish_turn(std::unique_lock<std::mutex> &lk);
  // Called by the request holding the writer when its savepoint is done (`wrote`: released, so it waits
  // in the batch): commits the batch if it is due, hands the writer to the next request, and for a
  // request that wrote, waits until its batch is committed (DbError if that failed).
  void end_turn(bool wrote);
  bool batch_due_locked() const;
  void end_batch(std::unique_lock<std::mutex> &lk, bool commit);  // the holder only; lk may be dropped meanwhile
  void hand_on_locked();
  // The writer's hook after each commit, told the log's length in pages: wakes the checkpointer, or past
  // max_pages restarts the log on the spot.
  static int on_commit(void *self, sqlite3 *db, const char *name, int pages);
  // The second copy's wait for reads that still use the log's older pages: short, as queued writes wait too.
  static int on_readers_busy(void *, int tries);
  void checkpoint_loop();
  // The two steps of a checkpoint: the long copy, by the checkpointer beside the writes; then the pages
  // written meanwhile, by the request holding the writer between two batches.
  void copy_log_beside_writes();
  void copy_rest_of_log();
  void note_checkpoint(int rc, sqlite3 *db);
  std::string path_;
  LogLimits log_;
  std::unique_ptr<Conn> writer_;
  // Guarded by write_mu_: whether a request holds the writer, those waiting for it in order, whether the
  // outer transaction is open, the number of the batch it collects, how many released savepoints wait in
  // it and since when, and the batches that ended without a COMMIT.
  std::mutex write_mu_;
  bool held_ = false;
  std::deque<Turn *> waiting_;
  std::vector<Turn *> batch_work_;  // the write(Work) requests in the open batch, told when it ends
  std::condition_variable batch_done_;
  bool open_ = false;
  uint64_t batch_ = 1;
  std::size_t pending_ = 0;
  Clock::time_point first_pending_{};
  std::vector<uint64_t> failed_;
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_readers_ = 0;
  std::size_t max_readers_;
  // Guarded by ck_mu_: the checkpointer's orders, the log's length after the last commit, the length the
  // next checkpoint waits for, how often the log restarted, and the last failure.
  std::mutex ck_mu_;
  std::condition_variable ck_cv_;
  bool ck_stop_ = false;
  bool ck_due_ = false;
  int ck_pages_ = 0;
  int ck_next_at_ = 0;
  uint64_t ck_restarts_ = 0;
  std::optional<std::string> ck_failure_;
  std::atomic<bool> ck_rest_due_{false};  // the long copy is done: the writer copies the rest
  // Held while a checkpoint runs: two checkpoints at once would fail busy, so one waits for the other.
  std::mutex ck_run_mu_;
  std::unique_ptr<Conn> ck_conn_;  // the checkpoints' own connection, used by one step at a time
  std::thread checkpointer_;
};

}  // namespace ardil
