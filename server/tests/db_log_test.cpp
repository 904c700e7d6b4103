// The database's write-ahead log is kept in check away from the requests: under writes from several threads
// it is copied into the database file and started again from its beginning, so it stays bounded on disk;
// the server's stop leaves every write in the database file alone; and a copy that fails is reported while
// every committed write survives in the log.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>
#include <vector>

#include "store.hpp"

using namespace ardil;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  std::string dir = fs::temp_directory_path() / ("ardil-log-" + random_alnum(8));
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
  std::string db() const { return dir + "/t.db"; }
};

// Small limits, so that a test reaches them in a few hundred writes.
LogLimits small_log() {
  LogLimits l;
  l.checkpoint_pages = 16;
  l.retry_pages = 8;
  l.max_pages = 128;
  return l;
}

constexpr uintmax_t kFrameBytes = 4096 + 24;

struct Writer {
  Database &db;
  std::string user = uuid_v4(), conversation = uuid_v4();
  explicit Writer(Database &d) : db(d) {
    auto tx = db.write();
    std::string now = format_time_pg(now_micros_unique());
    auto u = tx->prepare("INSERT INTO users (id, email, created_at, updated_at) VALUES (?, ?, 0, 0)");
    u.bind(1, user).bind(2, user + "@example.com").run();
    auto c = tx->prepare("INSERT INTO conversations (id, user_id, title, created_at, updated_at) VALUES (?,?,?,?,?)");
    c.bind(1, conversation).bind(2, user).bind(3, "Hola").bind(4, now).bind(5, now).run();
    tx.commit();
  }
  void message() {
    auto tx = db.write();
    auto m = tx->prepare(
        "INSERT INTO messages (id, conversation_id, user_id, role, content, created_at) VALUES (?,?,?,'user',?,?)");
    m.bind(1, uuid_v4()).bind(2, conversation).bind(3, user).bind(4, std::string(300, 'x'));
    m.bind(5, format_time_pg(now_micros_unique())).run();
    tx.commit();
  }
};

int64_t messages_in(Conn &c) {
  auto s = c.prepare("SELECT count(*) FROM messages");
  s.step();
  return s.integer(0);
}

// The messages a copy of the database file alone holds: what a checkpoint has already put there.
int64_t messages_in_file_alone(const TempDir &t) {
  std::string copy = t.dir + "/copy.db";
  fs::remove(copy);
  fs::remove(copy + "-wal");
  fs::copy_file(t.db(), copy);
  Conn c(copy);
  return messages_in(c);
}

uintmax_t log_bytes(const TempDir &t) {
  std::error_code ec;
  auto n = fs::file_size(t.db() + "-wal", ec);
  return ec ? 0 : n;
}

template <class F>
bool eventually(F &&ok) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ok();
}

// Wraps the platform's file system and can make every sync of a main database file fail (those of the log
// still succeed, so commits do; only checkpoints sync the database file).
struct FailingSyncs {
  static inline std::atomic<bool> failing{false};
  static inline sqlite3_vfs *real = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_io_methods methods{};
  struct File {
    sqlite3_file base;
    sqlite3_file *real;
    bool main_db;
  };
  static sqlite3_file *inner(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }

  FailingSyncs() {
    real = sqlite3_vfs_find(nullptr);
    vfs = *real;
    vfs.zName = "ardil-failing-syncs";
    vfs.szOsFile = int(sizeof(File)) + real->szOsFile;
    vfs.xOpen = [](sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out) {
      auto *file = reinterpret_cast<File *>(f);
      file->real = reinterpret_cast<sqlite3_file *>(file + 1);
      file->main_db = flags & SQLITE_OPEN_MAIN_DB;
      int rc = real->xOpen(real, name, file->real, flags, out);
      file->base.pMethods = rc == SQLITE_OK ? &methods : nullptr;
      return rc;
    };
    vfs.xDelete = [](sqlite3_vfs *, const char *n, int s) { return real->xDelete(real, n, s); };
    vfs.xAccess = [](sqlite3_vfs *, const char *n, int f, int *o) { return real->xAccess(real, n, f, o); };
    vfs.xFullPathname = [](sqlite3_vfs *, const char *n, int sz, char *o) { return real->xFullPathname(real, n, sz, o); };
    methods.iVersion = 3;
    methods.xClose = [](sqlite3_file *f) { return inner(f)->pMethods->xClose(inner(f)); };
    methods.xRead = [](sqlite3_file *f, void *b, int n, sqlite3_int64 o) { return inner(f)->pMethods->xRead(inner(f), b, n, o); };
    methods.xWrite = [](sqlite3_file *f, const void *b, int n, sqlite3_int64 o) {
      return inner(f)->pMethods->xWrite(inner(f), b, n, o);
    };
    methods.xTruncate = [](sqlite3_file *f, sqlite3_int64 s) { return inner(f)->pMethods->xTruncate(inner(f), s); };
    methods.xSync = [](sqlite3_file *f, int flags) {
      if (failing && reinterpret_cast<File *>(f)->main_db) return SQLITE_IOERR_FSYNC;
      return inner(f)->pMethods->xSync(inner(f), flags);
    };
    methods.xFileSize = [](sqlite3_file *f, sqlite3_int64 *s) { return inner(f)->pMethods->xFileSize(inner(f), s); };
    methods.xLock = [](sqlite3_file *f, int l) { return inner(f)->pMethods->xLock(inner(f), l); };
    methods.xUnlock = [](sqlite3_file *f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); };
    methods.xCheckReservedLock = [](sqlite3_file *f, int *o) { return inner(f)->pMethods->xCheckReservedLock(inner(f), o); };
    methods.xFileControl = [](sqlite3_file *f, int op, void *a) { return inner(f)->pMethods->xFileControl(inner(f), op, a); };
    methods.xSectorSize = [](sqlite3_file *f) { return inner(f)->pMethods->xSectorSize(inner(f)); };
    methods.xDeviceCharacteristics = [](sqlite3_file *f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); };
    methods.xShmMap = [](sqlite3_file *f, int p, int sz, int e, void volatile **o) {
      return inner(f)->pMethods->xShmMap(inner(f), p, sz, e, o);
    };
    methods.xShmLock = [](sqlite3_file *f, int o, int n, int fl) { return inner(f)->pMethods->xShmLock(inner(f), o, n, fl); };
    methods.xShmBarrier = [](sqlite3_file *f) { inner(f)->pMethods->xShmBarrier(inner(f)); };
    methods.xShmUnmap = [](sqlite3_file *f, int d) { return inner(f)->pMethods->xShmUnmap(inner(f), d); };
    methods.xFetch = [](sqlite3_file *f, sqlite3_int64 o, int n, void **p) { return inner(f)->pMethods->xFetch(inner(f), o, n, p); };
    methods.xUnfetch = [](sqlite3_file *f, sqlite3_int64 o, void *p) { return inner(f)->pMethods->xUnfetch(inner(f), o, p); };
    sqlite3_vfs_register(&vfs, 1);
  }
  ~FailingSyncs() {
    failing = false;
    sqlite3_vfs_unregister(&vfs);
    sqlite3_vfs_register(real, 1);
  }
};
}  // namespace

TEST(WriteAheadLog, RestartsAndStaysBoundedUnderWritesFromSeveralThreads) {
  // Only the copies beside the writes may restart the log here: the writer's own restart is out of reach.
  TempDir t;
  LogLimits limits = small_log();
  limits.max_pages = INT_MAX;
  constexpr int kThreads = 4, kEach = 300;
  std::atomic<uintmax_t> largest{0};
  std::atomic<bool> writing{true};
  {
    Database db(t.db(), 4, limits);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
      threads.emplace_back([&] {
        Writer w(db);
        for (int i = 0; i < kEach; ++i) {
          w.message();
          uintmax_t now = log_bytes(t), seen = largest;
          while (now > seen && !largest.compare_exchange_weak(seen, now)) {}
        }
      });
    // Readers meanwhile, as the requests' session checks are: a read on older pages may hold a restart off.
    std::thread reader([&] {
      while (writing) {
        auto r = db.read();
        messages_in(*r);
      }
    });
    for (auto &th : threads) th.join();
    writing = false;
    reader.join();
    auto r = db.read();
    EXPECT_EQ(messages_in(*r), kThreads * kEach);
    EXPECT_FALSE(db.checkpoint_failure());
    EXPECT_GE(db.log_restarts(), 10u);
  }
  // Never restarted, the log would hold every page of the 1,200 commits (about 4,000 frames).
  EXPECT_LE(largest.load(), 32 + kFrameBytes * 400) << "largest log: " << largest.load() / kFrameBytes << " frames";
}

TEST(WriteAheadLog, PastTheHardLimitTheWriterRestartsTheLogItself) {
  TempDir t;
  LogLimits limits = small_log();
  limits.checkpoint_pages = INT_MAX;  // no copy beside the writes
  uintmax_t largest = 0;
  {
    Database db(t.db(), 4, limits);
    Writer w(db);
    for (int i = 0; i < 600; ++i) {
      w.message();
      largest = std::max(largest, log_bytes(t));
    }
    EXPECT_GE(db.log_restarts(), 2u);
    EXPECT_FALSE(db.checkpoint_failure());
  }
  // One commit may carry the log a few pages past the limit before the writer restarts it.
  EXPECT_LE(largest, 32 + kFrameBytes * uintmax_t(limits.max_pages + 32));
}

TEST(WriteAheadLog, ShutdownLeavesEveryWriteInTheDatabaseFile) {
  TempDir t;
  {
    Database db(t.db(), 4, LogLimits{});
    Writer w(db);
    for (int i = 0; i < 25; ++i) w.message();
  }
  EXPECT_EQ(log_bytes(t), 0u);
  EXPECT_EQ(messages_in_file_alone(t), 25);
}

TEST(WriteAheadLog, ShutdownCopiesTheLogEvenWhileAnotherConnectionKeepsItOpen) {
  // SQLite's own copy at close happens only for the last connection; the server's must not depend on it.
  TempDir t;
  std::unique_ptr<Conn> other;
  {
    Database db(t.db(), 4, LogLimits{});
    other = std::make_unique<Conn>(t.db());
    Writer w(db);
    for (int i = 0; i < 25; ++i) w.message();
  }
  EXPECT_EQ(messages_in_file_alone(t), 25);
}

TEST(WriteAheadLog, AFailedCheckpointIsReportedAndTheWritesSurviveInTheLog) {
  TempDir t;
  FailingSyncs fs;
  {
    Database db(t.db(), 4, small_log());
    Writer w(db);
    FailingSyncs::failing = true;
    EXPECT_TRUE(eventually([&] {
      w.message();
      return db.checkpoint_failure().has_value();
    }));
    EXPECT_NE(db.checkpoint_failure()->find("I/O"), std::string::npos) << *db.checkpoint_failure();
    int64_t written;
    {
      auto r = db.read();
      written = messages_in(*r);
    }
    EXPECT_GT(written, 0);
    FailingSyncs::failing = false;
    EXPECT_TRUE(eventually([&] {
      w.message();
      ++written;
      return !db.checkpoint_failure().has_value();
    }));
    auto r = db.read();
    EXPECT_EQ(messages_in(*r), written);
  }
}
