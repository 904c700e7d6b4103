// One-time codes: the lifetime, and death at the fifth wrong try (even the right digits are refused after).
#include <gtest/gtest.h>

#include <filesystem>

#include "code_tries.hpp"

using namespace ardil;

namespace {
// Times are in microseconds, so this is a life of 60 seconds.
constexpr int64_t kLife = 60 * 1000000;

struct CodeDb {
  std::string dir;
  std::unique_ptr<Database> db;
  User user;
  CodeDb() {
    dir = std::filesystem::temp_directory_path() / ("ardil-codes-" + random_alnum(8));
    std::filesystem::create_directories(dir);
    db = std::make_unique<Database>(dir + "/t.db");
    user.id = uuid_v4();
    user.phone = "34600111222";
    user.created_at = user.updated_at = now_micros();
    auto tx = db->write();
    insert_user(*tx, user);
    tx.commit();
  }
  ~CodeDb() {
    // The database is closed before its directory is removed, so no open connection is left on
    // deleted files.
    db.reset();
    std::filesystem::remove_all(dir);
  }
  // The send time is a parameter so that a test can choose a code's age without waiting. The
  // returned record lets a test ask for its count of wrong tries.
  OneTimeCode store(const std::string &hash, int64_t sent_at) {
    OneTimeCode c{user.id, "sms", "34600111222", hash, std::nullopt, sent_at};
    auto tx = db->write();
    put_code(*tx, c);
    tx.commit();
    return c;
  }
  // One try as the verify endpoint makes it: the wrong try is committed although the request fails.
  CodeVerdict attempt(const std::string &typed, int64_t now) {
    auto tx = db->write();
    auto code = get_code(*tx, user.id, "sms");
    // A code that has been deleted gives the same verdict as wrong digits. Nothing was written on
    // this path, so the transaction ends without a commit.
    if (!code) return CodeVerdict::Wrong;
    CodeVerdict v = check_code(*tx, *code, typed, kLife, now);
    tx.commit();
    return v;
  }
};
}  // namespace

TEST(CodeTries, LifetimeAndWrongTries) {
  // The lifetime includes its last microsecond: an age of 60,000,000 is accepted and 60,000,001 is
  // expired. With nine wrong tries, the fifth deletes the code and the other four find none, yet
  // each still reads as Wrong.
  struct Case {
    const char *name;
    int wrong_before;
    int64_t age;
    CodeVerdict expected;
  } cases[] = {
      {"right code at once", 0, 0, CodeVerdict::Accepted},
      {"right code on the last second", 0, kLife, CodeVerdict::Accepted},
      {"right code one micro too late", 0, kLife + 1, CodeVerdict::Expired},
      {"right code after 4 wrong tries", 4, 0, CodeVerdict::Accepted},
      {"right code after 5 wrong tries", 5, 0, CodeVerdict::Wrong},
      {"right code after 9 wrong tries", 9, 0, CodeVerdict::Wrong},
  };
  // Each case gets its own database, so no wrong tries carry over from the case before.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CodeDb t;
    int64_t sent = now_micros();
    t.store("right", sent);
    for (int i = 0; i < c.wrong_before; ++i) EXPECT_EQ(t.attempt("wrong", sent), CodeVerdict::Wrong);
    EXPECT_EQ(t.attempt("right", sent + c.age), c.expected);
  }
}

TEST(CodeTries, FifthWrongTryDeletesTheCode) {
  CodeDb t;
  int64_t sent = now_micros();
  OneTimeCode code = t.store("right", sent);
  // This runs up to one try short of the limit: after each wrong try the count equals i and the
  // code still exists. The try after the loop is the one that deletes it.
  for (int i = 1; i < kMaxWrongCodeTries; ++i) {
    t.attempt("wrong", sent);
    auto r = t.db->read();
    EXPECT_EQ(wrong_code_tries(*r, code), i);
    EXPECT_TRUE(get_code(*r, t.user.id, "sms"));
  }
  t.attempt("wrong", sent);
  auto r = t.db->read();
  EXPECT_FALSE(get_code(*r, t.user.id, "sms"));
}

TEST(CodeTries, ANewCodeStartsWithoutWrongTries) {
  CodeDb t;
  int64_t sent = now_micros();
  t.store("old", sent);
  for (int i = 0; i < kMaxWrongCodeTries - 1; ++i) t.attempt("wrong", sent);
  // Storing the second code has to reset the count. Were the four earlier tries kept, the first
  // wrong try on the new code would be the fifth and delete it, and the right digits at the end
  // would be refused.
  t.store("new", sent + 1);
  for (int i = 0; i < kMaxWrongCodeTries - 1; ++i) EXPECT_EQ(t.attempt("wrong", sent + 1), CodeVerdict::Wrong);
  EXPECT_EQ(t.attempt("new", sent + 1), CodeVerdict::Accepted);
}
