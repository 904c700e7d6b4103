// Checking a typed one-time code against the stored one: its lifetime, and a bounded number of wrong tries
// per code, so that six digits cannot be guessed within a code's lifetime however the guesses are spread
// over addresses. Shared by every kind of code (phone, e-mail).
#pragma once
#include <cstdint>
#include <string>

#include "db.hpp"
#include "store.hpp"

namespace ardil {

// The wrong try that reaches this count spends the code: even the right digits are refused afterwards.
constexpr int kMaxWrongCodeTries = 5;

enum class CodeVerdict { Accepted, Wrong, Expired };

// Compares `typed_hash` with `code` at time `now` (micros). A wrong try is counted inside the caller's
// transaction, which must be committed even though the request is refused; the try that reaches
// kMaxWrongCodeTries deletes the code. A code that is replaced starts again from no wrong tries.
CodeVerdict check_code(Conn &c, const OneTimeCode &code, const std::string &typed_hash, int64_t lifetime_micros,
                       int64_t now);

// Wrong tries counted so far against `code` (0 for a code never mistyped).
int wrong_code_tries(Conn &c, const OneTimeCode &code);

}  // namespace ardil
