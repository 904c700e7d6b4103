// Writes handed to the database as work: the thread holding the writer runs the queued work of other
// requests in their place, and still every request keeps its own outcome. Nothing is lost or written
// twice, a failing request undoes only its own writes, a request hears back only once its writes are
// committed, and a failed COMMIT reaches each request of its batch.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store.hpp"

using namespace ardil;

namespace {
struct TempDb {
  std::string dir = std::filesystem::temp_directory_path() / ("ardil-write-" + random_alnum(8));
  std::unique_ptr<Database> db;
  TempDb() {
    std::filesystem::create_directories(dir);
    db = std::make_unique<Database>(dir + "/t.db");
    // No unique key on purpose: a write run twice would show as two rows.
    db->write([](Conn &c) { c.exec("CREATE TABLE w (k TEXT NOT NULL, writer INTEGER NOT NULL)"); });
  }
  ~TempDb() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void insert(Conn &c, const std::string &k, bool by_other) {
  c.prepare("INSERT INTO w (k, writer) VALUES (?, ?)").bind(1, k).bind(2, by_other ? 1 : 0).run();
}

bool present(Database &db, const std::string &k) {
  auto r = db.read();
  auto s = r->prepare("SELECT count(*) FROM w WHERE k = ?");
  s.bind(1, k);
  s.step();
  return s.integer(0) == 1;
}
}  // namespace

TEST(Writer, RequestsWritingAtOnceKeepEachWriteOnceAndTheirOwnOutcome) {
  TempDb t;
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> threads;
  std::atomic<int> unseen{0}, wrong_error{0};
  // Each kept request's rows: its key, and for work also the key with "+".
  std::vector<std::vector<std::string>> kept(kThreads), dropped(kThreads);
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      const auto me = std::this_thread::get_id();
      for (int i = 0; i < kEach; ++i) {
        std::string k = std::to_string(n) + "-" + std::to_string(i);
        // Every fifth request writes and then fails: only its own row goes. Every seventh goes through a
        // WriteTx, which runs its own statements in the same queue.
        bool fails = i % 5 == 4;
        try {
          if (i % 7 == 6) {
            auto tx = t.db->write();
            insert(*tx, k, false);
            if (fails) throw Refused("no");
            tx.commit();
          } else {
            t.db->write([&](Conn &c) {
              insert(c, k, std::this_thread::get_id() != me);
              insert(c, k + "+", false);
              if (fails) throw Refused("no");
            });
          }
          kept[n].push_back(k);
          if (i % 7 != 6) kept[n].push_back(k + "+");
          // Answered only once committed: another connection sees the write at once.
          if (!present(*t.db, k)) ++unseen;
        } catch (const Refused &) {
          dropped[n].push_back(k);
        } catch (...) {
          ++wrong_error;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(unseen.load(), 0);
  EXPECT_EQ(wrong_error.load(), 0);

  auto r = t.db->read();
  std::map<std::string, int> rows;
  auto s = r->prepare("SELECT k, count(*) FROM w GROUP BY k");
  while (s.step()) rows[s.text(0)] = int(s.integer(1));
  std::size_t expected = 0;
  for (int n = 0; n < kThreads; ++n) {
    EXPECT_EQ(dropped[n].size(), std::size_t(kEach / 5));
    for (const auto &k : kept[n]) EXPECT_EQ(rows[k], 1) << k;
    expected += kept[n].size();
    for (const auto &k : dropped[n]) {
      EXPECT_EQ(rows.count(k), 0u) << k;
      EXPECT_EQ(rows.count(k + "+"), 0u) << k;
    }
  }
  EXPECT_EQ(rows.size(), expected);
  // The point of the queue: much of the work ran on the thread that held the writer, not its own.
  auto o = r->prepare("SELECT count(*) FROM w WHERE writer = 1");
  o.step();
  EXPECT_GT(o.integer(0), 0);
}

TEST(Writer, AFailedCommitReachesEveryRequestOfItsBatchAndTheNextBatchGoesOn) {
  TempDb t;
  t.db->write([](Conn &c) {
    c.exec("CREATE TABLE p (id TEXT PRIMARY KEY);"
           "CREATE TABLE c (id TEXT PRIMARY KEY, p TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  });
  // A deferred foreign key passes its savepoint and fails only at COMMIT, taking its whole batch along.
  EXPECT_THROW(t.db->write([](Conn &c) { c.exec("INSERT INTO c VALUES ('huérfano', 'nadie')"); }), DbError);
  t.db->write([](Conn &c) { c.exec("INSERT INTO p VALUES ('uno')"); });
  auto r = t.db->read();
  auto s = r->prepare("SELECT (SELECT count(*) FROM c), (SELECT count(*) FROM p)");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.integer(0), 0);
  EXPECT_EQ(s.integer(1), 1);
}

TEST(Writer, AFailingStatementUndoesOnlyItsOwnRequest) {
  TempDb t;
  t.db->write([](Conn &c) { c.exec("CREATE UNIQUE INDEX w_k ON w(k)"); });
  t.db->write([](Conn &c) { insert(c, "a", false); });
  // The second insert breaks the unique key: the first one of the same request goes with it.
  EXPECT_THROW(t.db->write([](Conn &c) {
    insert(c, "b", false);
    insert(c, "a", false);
  }),
               DbError);
  t.db->write([](Conn &c) { insert(c, "c", false); });
  EXPECT_TRUE(present(*t.db, "a"));
  EXPECT_FALSE(present(*t.db, "b"));
  EXPECT_TRUE(present(*t.db, "c"));
}
