// The accounts side of the database: users with their identities, one-time codes, sessions and refresh
// tokens, and the user object as the auth protocol shows it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "util.hpp"

namespace ardil {

struct Identity {
  std::string id;           // the identity row's own id
  std::string provider_id;  // the provider's subject: the user id for "email" and "phone"
  std::string user_id;
  std::string provider;
  Json identity_data = Json::object();
  std::optional<std::string> email;
  std::optional<int64_t> last_sign_in_at;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct User {
  std::string id;
  std::optional<std::string> email;  // lower-cased
  std::optional<std::string> phone;  // digits, no '+'
  std::optional<std::string> password_hash;
  std::optional<int64_t> email_confirmed_at, phone_confirmed_at, confirmation_sent_at;
  std::optional<std::string> new_email;
  std::optional<int64_t> email_change_sent_at, last_sign_in_at, banned_until;
  Json app_metadata = Json::object();
  Json user_metadata = Json::object();
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::vector<Identity> identities;
};

std::optional<User> find_user_by_id(Conn &c, const std::string &id);
std::optional<User> find_user_by_email(Conn &c, const std::string &email);
std::optional<User> find_user_by_phone(Conn &c, const std::string &phone);
std::optional<User> find_user_by_new_email(Conn &c, const std::string &email);
void insert_user(Conn &c, const User &u);  // with its identities
void update_user(Conn &c, const User &u);  // every column, and every identity
void insert_profile(Conn &c, const User &u, int64_t now_micros);
void delete_user(Conn &c, const std::string &id);

// app_metadata.providers follows the identities, oldest first; provider is the first of them.
void refresh_providers(User &u);

// The user object of the auth protocol (absent optional fields are left out).
Json user_json(const User &u);

struct OneTimeCode {
  std::string user_id;
  std::string kind;  // "signup", "email_change", "sms"
  std::string target;
  std::string token_hash;
  std::optional<std::string> redirect_to;
  int64_t sent_at = 0;  // micros
  int attempts = 0;     // wrong tries so far
};

void put_code(Conn &c, const OneTimeCode &code);
std::optional<OneTimeCode> get_code(Conn &c, const std::string &user_id, const std::string &kind);
std::optional<OneTimeCode> find_code_by_hash(Conn &c, const std::string &token_hash);
void clear_codes(Conn &c, const std::string &user_id);
void delete_code(Conn &c, const std::string &user_id, const std::string &kind);
// Counts one wrong try against the code; answers the tries so far.
int count_wrong_attempt(Conn &c, const std::string &user_id, const std::string &kind);
// Records when the session's refresh token was last used.
void touch_session(Conn &c, const std::string &session_id);
// Writes a profile's copy of the account's address.
void set_profile_email(Conn &c, const std::string &user_id, const std::string &email);

struct SessionRow {
  std::string id;
  std::string user_id;
  std::string amr_method;
  int64_t amr_at = 0;  // seconds
};

struct RefreshRow {
  int64_t id = 0;
  std::string session_id;
  std::string nonce;
  std::optional<int64_t> parent_id;
  bool revoked = false;
  std::optional<int64_t> revoked_at;  // micros
};

SessionRow insert_session(Conn &c, const std::string &user_id, const std::string &amr_method);
std::optional<SessionRow> find_session(Conn &c, const std::string &id);
void delete_session(Conn &c, const std::string &id);
void delete_sessions_of(Conn &c, const std::string &user_id, const std::optional<std::string> &except);
RefreshRow insert_refresh(Conn &c, const std::string &session_id, std::optional<int64_t> parent_id,
                          const std::string &nonce, const std::string &token_hash);
std::optional<RefreshRow> find_refresh_by_hash(Conn &c, const std::string &token_hash);
std::optional<RefreshRow> active_refresh(Conn &c, const std::string &session_id);
void revoke_refresh(Conn &c, int64_t id);

}  // namespace ardil
