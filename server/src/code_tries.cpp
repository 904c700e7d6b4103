// Lifetime and wrong-try counting of one-time codes (one_time_code_tries keeps the count per stored code).
#include "code_tries.hpp"

#include "crypto.hpp"

namespace ardil {

int wrong_code_tries(Conn &c, const OneTimeCode &code) {
  auto s = c.prepare("SELECT wrong FROM one_time_code_tries WHERE user_id = ? AND kind = ? AND sent_at = ?");
  s.bind(1, code.user_id).bind(2, code.kind).bind(3, code.sent_at);
  return s.step() ? int(s.integer(0)) : 0;
}

CodeVerdict check_code(Conn &c, const OneTimeCode &code, const std::string &typed_hash, int64_t lifetime_micros,
                       int64_t now) {
  if (now - code.sent_at > lifetime_micros) return CodeVerdict::Expired;
  if (equal_constant_time(code.token_hash, typed_hash)) {
    auto s = c.prepare("DELETE FROM one_time_code_tries WHERE user_id = ? AND kind = ?");
    s.bind(1, code.user_id).bind(2, code.kind);
    s.run();
    return CodeVerdict::Accepted;
  }
  // The count belongs to the code sent at `sent_at`; a row left by an earlier code starts over.
  auto count = c.prepare(
      "INSERT INTO one_time_code_tries (user_id, kind, sent_at, wrong) VALUES (?,?,?,1) "
      "ON CONFLICT(user_id, kind) DO UPDATE SET "
      "wrong = CASE WHEN sent_at = excluded.sent_at THEN wrong + 1 ELSE 1 END, sent_at = excluded.sent_at "
      "RETURNING wrong");
  count.bind(1, code.user_id).bind(2, code.kind).bind(3, code.sent_at);
  int wrong = count.step() ? int(count.integer(0)) : 1;
  count.run();
  if (wrong >= kMaxWrongCodeTries) {
    auto spend = c.prepare("DELETE FROM one_time_codes WHERE user_id = ? AND kind = ? AND sent_at = ?");
    spend.bind(1, code.user_id).bind(2, code.kind).bind(3, code.sent_at);
    spend.run();
  }
  return CodeVerdict::Wrong;
}

}  // namespace ardil
