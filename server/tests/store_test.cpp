// The database keeps its own rules: updated_at follows the newest message, a conversation takes its
// messages with it, an account takes everything it owns, the auth rows round-trip, passkey challenges
// answer once, and passkeys answer only their owner.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "store.hpp"
#include "store_passkeys.hpp"

using namespace ardil;

namespace {
// Runs the storage functions against a real database file, a fresh one for each test, so counts
// over a whole table need no filter. Writes go through a transaction from db->write() that lasts
// only if commit() is called, and reads after it use a connection from db->read(). Where a test
// checks its rows inside the still open transaction, it sees its own uncommitted writes. Several
// tests make a user first, as the sessions, conversations and passkeys refer to one.
struct TempDb {
  std::string dir;
  std::unique_ptr<Database> db;
  TempDb() {
    dir = std::filesystem::temp_directory_path() / ("ardil-store-" + random_alnum(8));
    std::filesystem::create_directories(dir);
    db = std::make_unique<Database>(dir + "/t.db");
  }
  ~TempDb() {
    // The database is closed before its folder is removed; left to itself, the member would be
    // destroyed only after this body had run.
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// Builds an unconfirmed email user in memory only; the caller still has to insert it.
User make_user(const std::string &email) {
  User u;
  u.id = uuid_v4();
  u.email = email;
  u.user_metadata = Json{{"display_name", "Ana"}};
  u.created_at = u.updated_at = now_micros();
  Identity i;
  i.id = uuid_v4();
  i.provider_id = u.id;
  i.user_id = u.id;
  i.provider = "email";
  i.created_at = i.updated_at = u.created_at;
  u.identities.push_back(i);
  // This must come after the identity is added, since app_metadata's providers list is expected to
  // name it.
  refresh_providers(u);
  return u;
}

// Takes any connection, so it can also count inside an open write transaction. The statement must
// return a row, as the result of step() is not checked.
int64_t count(Conn &c, const std::string &sql) {
  auto s = c.prepare(sql);
  s.step();
  return s.integer(0);
}
}  // namespace

TEST(Store, UserRoundTripsWithIdentitiesAndProfile) {
  TempDb t;
  // The user goes in with its identity and comes back through another connection, so only what was
  // really committed can be found.
  User u = make_user("ana@example.com");
  {
    auto tx = t.db->write();
    insert_user(*tx, u);
    insert_profile(*tx, u, now_micros());
    tx.commit();
  }
  auto r = t.db->read();
  auto back = find_user_by_email(*r, "ana@example.com");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, u.id);
  EXPECT_EQ(back->identities.size(), 1u);
  EXPECT_EQ(back->app_metadata["providers"], Json::array({"email"}));
  Json j = user_json(*back);
  // An unconfirmed address is left out of the JSON, while a missing phone is still present as an
  // empty string.
  EXPECT_FALSE(j.contains("email_confirmed_at"));
  EXPECT_EQ(j["phone"], "");
  auto s = r->prepare("SELECT display_name FROM profiles WHERE id = ?");
  s.bind(1, u.id);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "Ana");
}

TEST(Store, ConversationFollowsNewestMessageAndTakesMessagesAlong) {
  TempDb t;
  User u = make_user("bea@example.com");
  auto tx = t.db->write();
  insert_user(*tx, u);
  std::string c = uuid_v4();
  // The conversation starts with its own creation time as updated_at. No statement below sets that
  // column again, so a later value can only come from the database's own rule.
  std::string t0 = format_time_pg(now_micros_unique());
  auto ins = tx->prepare("INSERT INTO conversations (id, user_id, title, created_at, updated_at) VALUES (?,?,?,?,?)");
  ins.bind(1, c).bind(2, u.id).bind(3, "Hola").bind(4, t0).bind(5, t0);
  ins.run();
  std::string last;
  for (int i = 0; i < 3; ++i) {
    // last is overwritten on each round and ends as the time of the third message, the one
    // updated_at must show.
    last = format_time_pg(now_micros_unique());
    auto m = tx->prepare(
        "INSERT INTO messages (id, conversation_id, user_id, role, content, created_at) VALUES (?,?,?,'user','x',?)");
    m.bind(1, uuid_v4()).bind(2, c).bind(3, u.id).bind(4, last);
    m.run();
  }
  auto q = tx->prepare("SELECT updated_at FROM conversations WHERE id = ?");
  q.bind(1, c);
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.text(0), last);
  q.run();
  auto del = tx->prepare("DELETE FROM conversations WHERE id = ?");
  del.bind(1, c);
  del.run();
  // Only the conversation was deleted, so an empty messages table shows that its three messages
  // went with it.
  EXPECT_EQ(count(*tx, "SELECT count(*) FROM messages"), 0);
  tx.commit();
}

TEST(Store, RemovingAnAccountRemovesEverythingItOwns) {
  TempDb t;
  User u = make_user("cai@example.com");
  auto tx = t.db->write();
  insert_user(*tx, u);
  insert_profile(*tx, u, now_micros());
  // The session comes first because the refresh token needs its id. With the profile, the code and
  // the identity made by make_user, each table in the loop below held a row before the delete.
  SessionRow s = insert_session(*tx, u.id, "password");
  insert_refresh(*tx, s.id, std::nullopt, "n", "h");
  put_code(*tx, OneTimeCode{u.id, "signup", "cai@example.com", "hash", std::nullopt, now_micros()});
  delete_user(*tx, u.id);
  for (const char *table : {"profiles", "sessions", "refresh_tokens", "one_time_codes", "identities"})
    EXPECT_EQ(count(*tx, std::string("SELECT count(*) FROM ") + table), 0) << table;
  tx.commit();
}

TEST(Store, RefreshTokensRotateWithinASession) {
  TempDb t;
  User u = make_user("dan@example.com");
  auto tx = t.db->write();
  insert_user(*tx, u);
  SessionRow s = insert_session(*tx, u.id, "password");
  RefreshRow first = insert_refresh(*tx, s.id, std::nullopt, "n1", "h1");
  // The old token is revoked before its successor is inserted, which leaves active_refresh a
  // single candidate.
  revoke_refresh(*tx, first.id);
  RefreshRow second = insert_refresh(*tx, s.id, first.id, "n2", "h2");
  auto active = active_refresh(*tx, s.id);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, second.id);
  // The successor points back to the token it replaced, which keeps the chain within the session
  // traceable.
  EXPECT_EQ(active->parent_id, first.id);
  // A rotated token stays findable by its hash and is marked revoked, so it can be told from one
  // that never existed.
  auto old = find_refresh_by_hash(*tx, "h1");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->revoked);
  tx.commit();
}

TEST(Store, AWriteNotCommittedLeavesNothing) {
  TempDb t;
  {
    // The transaction leaves this block without commit(), and its destructor has to undo the
    // insert.
    auto tx = t.db->write();
    insert_user(*tx, make_user("eva@example.com"));
  }
  auto r = t.db->read();
  EXPECT_FALSE(find_user_by_email(*r, "eva@example.com"));
}

TEST(Store, TheSameStatementTextMayBeUsedWhileItIsStillOpen) {
  TempDb t;
  auto tx = t.db->write();
  tx->exec("CREATE TABLE n (v INTEGER); INSERT INTO n VALUES (1), (2), (3);");
  int64_t pairs = 0;
  // Both loops prepare the very same text. If they were given one shared statement, the inner loop
  // would move or reset the outer one; with two of their own, 3 outer rows times 3 inner rows make
  // 9 pairs.
  auto outer = tx->prepare("SELECT v FROM n ORDER BY v");
  while (outer.step()) {
    auto inner = tx->prepare("SELECT v FROM n ORDER BY v");
    while (inner.step()) ++pairs;
  }
  EXPECT_EQ(pairs, 9);
  tx.commit();
}

TEST(Store, NewProfileTakesTheFirstNameThatIsNotBlank) {
  TempDb t;
  User u = make_user("gil@example.com");
  // display_name holds only blanks and is passed over, full_name is taken with its outer blanks
  // trimmed, and name is not reached.
  u.user_metadata = Json{{"display_name", "   "}, {"full_name", "  Gil Ruiz "}, {"name", "Gil"}};
  auto tx = t.db->write();
  insert_user(*tx, u);
  insert_profile(*tx, u, now_micros());
  auto s = tx->prepare("SELECT display_name, email FROM profiles WHERE id = ?");
  s.bind(1, u.id);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "Gil Ruiz");
  EXPECT_EQ(s.text(1), "gil@example.com");
  s.run();
  User phone = make_user("x@example.com");
  // With neither an email nor any name, both profile columns must be NULL and not empty text.
  phone.email.reset();
  phone.user_metadata = Json::object();
  insert_user(*tx, phone);
  insert_profile(*tx, phone, now_micros());
  auto p = tx->prepare("SELECT display_name IS NULL AND email IS NULL FROM profiles WHERE id = ?");
  p.bind(1, phone.id);
  ASSERT_TRUE(p.step());
  EXPECT_EQ(p.integer(0), 1);
  tx.commit();
}

TEST(Store, AFailedCommitIsToldToItsRequestAndTheWriterServesTheNext) {
  TempDb t;
  {
    auto tx = t.db->write();
    tx->exec("CREATE TABLE p (id TEXT PRIMARY KEY);"
             "CREATE TABLE c (id TEXT PRIMARY KEY, p TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
    tx.commit();
  }
  {
    // A deferred foreign key passes its savepoint and fails only at COMMIT.
    auto tx = t.db->write();
    tx->exec("INSERT INTO c VALUES ('huérfano', 'nadie')");
    // The insert itself went through, although no row 'nadie' exists in p; the error must come out
    // of commit() so that the caller does not take the write as done.
    EXPECT_THROW(tx.commit(), DbError);
  }
  {
    // This write must succeed after the failure, which shows that the failed transaction was not
    // left open on the writer.
    auto tx = t.db->write();
    tx->exec("INSERT INTO p VALUES ('uno')");
    tx.commit();
  }
  auto r = t.db->read();
  EXPECT_EQ(count(*r, "SELECT count(*) FROM c"), 0);
  EXPECT_EQ(count(*r, "SELECT count(*) FROM p"), 1);
}

// Of a thread's 50 requests, 10 repeat the key before them. Two of those, i = 14 and 49, succeed
// because 13 and 48 were given up and their keys are free again, so 8 are refused. Seven requests
// have i % 7 == 6, but 34 is refused before it gets there, so 6 are given up. That leaves 36
// committed per thread, 288 in all.
TEST(Store, RequestsWritingTogetherKeepTheirOwnOutcome) {
  TempDb t;
  {
    auto tx = t.db->write();
    tx->exec("CREATE TABLE w (k TEXT PRIMARY KEY)");
    tx.commit();
  }
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> committed{0}, refused{0};
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kEach; ++i) {
        try {
          auto tx = t.db->write();
          auto s = tx->prepare("INSERT INTO w (k) VALUES (?)");
          // Every fifth request of a thread repeats a key: it fails alone, inside its own savepoint.
          s.bind(1, std::to_string(n) + "-" + std::to_string(i % 5 == 4 ? i - 1 : i));
          s.run();
          if (i % 7 == 6) continue;  // given up without commit: rolled back
          tx.commit();
          // Counted only after commit() has returned; if it throws, the request counts as refused.
          ++committed;
        } catch (const DbError &) {
          ++refused;
        }
      }
    });
  }
  // All threads must have ended before the rows are compared with the counter. Each commit adds
  // one row, so a lost or leaked write would make the two differ.
  for (auto &th : threads) th.join();
  auto r = t.db->read();
  auto s = r->prepare("SELECT count(*) FROM w");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.integer(0), committed.load());
  EXPECT_GT(committed.load(), 0);
  EXPECT_GT(refused.load(), 0);
}

TEST(PasskeyStore, ChallengesAnswerOnceAndExpiredOnesAreDropped) {
  TempDb t;
  int64_t now = now_micros();
  {
    auto tx = t.db->write();
    // The last argument is the cut-off for expired rows. "old" ends at now - 10, before both
    // cut-offs, now - 5 and now, so it is gone by the second insert at the latest; "live" still
    // has a second to run.
    insert_challenge(*tx, ChallengeRow{"old", "authentication", std::nullopt, "c0", now - 10}, now - 5);
    insert_challenge(*tx, ChallengeRow{"live", "authentication", std::nullopt, "c1", now + 1000000}, now);
    tx.commit();
  }
  auto tx = t.db->write();
  EXPECT_FALSE(find_challenge(*tx, "old")) << "expired before the cut-off";
  auto c = find_challenge(*tx, "live");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->challenge, "c1");
  // Answering once rests on this delete following the find, here inside the same write
  // transaction.
  delete_challenge(*tx, "live");
  EXPECT_FALSE(find_challenge(*tx, "live")) << "a challenge is used once";
  tx.commit();
}

TEST(PasskeyStore, OnlyTheOwnerSeesRenamesOrDeletes) {
  TempDb t;
  auto tx = t.db->write();
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    User u;
    u.id = ids[i] = uuid_v4();
    u.email = "u" + std::to_string(i) + "@example.com";
    u.created_at = u.updated_at = now_micros();
    insert_user(*tx, u);
  }
  PasskeyRow p;
  p.id = uuid_v4();
  p.user_id = ids[0];
  p.credential_id = "cred";
  p.public_key = "key";
  p.alg = -7;
  p.aaguid = "00";
  p.transports = "[]";
  p.created_at = now_micros();
  insert_passkey(*tx, p);
  // The passkey belongs to the first user, and the second one is turned away by a false or empty
  // result, not by an exception. The count below then shows that the refused delete removed
  // nothing.
  EXPECT_FALSE(rename_passkey(*tx, p.id, ids[1], "mine"));
  EXPECT_FALSE(delete_passkey(*tx, p.id, ids[1]));
  EXPECT_FALSE(find_passkey(*tx, p.id, ids[1]));
  EXPECT_EQ(count_passkeys(*tx, ids[0]), 1);
  EXPECT_TRUE(rename_passkey(*tx, p.id, ids[0], "Mi móvil"));
  EXPECT_EQ(list_passkeys(*tx, ids[0]).at(0).friendly_name, "Mi móvil");
  // Removing the account removes its passkeys.
  delete_user(*tx, ids[0]);
  // Looked up by credential alone, with no owner given, so an empty result means that the row
  // itself is gone.
  EXPECT_FALSE(find_passkey_by_credential(*tx, "cred"));
  tx.commit();
}
