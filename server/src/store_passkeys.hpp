// The passkeys side of the database: each account's registered credentials and the WebAuthn challenges
// waiting for their ceremony to finish.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"

namespace ardil {

struct PasskeyRow {
  std::string id;
  std::string user_id;
  std::string credential_id;  // base64url, as the browser names it
  std::string public_key;     // base64url of the COSE key
  int alg = 0;
  int64_t sign_count = 0;
  std::string aaguid;      // hex
  std::string transports;  // JSON array text
  bool backup_eligible = false;
  bool backed_up = false;
  std::string friendly_name;
  int64_t created_at = 0;  // micros
  std::optional<int64_t> last_used_at;
};

void insert_passkey(Conn &c, const PasskeyRow &p);
// The user's passkeys, oldest first.
std::vector<PasskeyRow> list_passkeys(Conn &c, const std::string &user_id);
int64_t count_passkeys(Conn &c, const std::string &user_id);
std::optional<PasskeyRow> find_passkey_by_credential(Conn &c, const std::string &credential_id);
// Only the owner's passkey: another user's id answers like an unknown one.
std::optional<PasskeyRow> find_passkey(Conn &c, const std::string &id, const std::string &user_id);
bool rename_passkey(Conn &c, const std::string &id, const std::string &user_id, const std::string &name);
bool delete_passkey(Conn &c, const std::string &id, const std::string &user_id);
void record_passkey_use(Conn &c, const std::string &id, int64_t sign_count, bool backed_up, int64_t now_micros);

struct ChallengeRow {
  std::string id;
  std::string kind;  // "registration" or "authentication"
  std::optional<std::string> user_id;  // the account a registration is for
  std::string challenge;               // base64url
  int64_t expires_at = 0;              // micros
};

// Stores a challenge, first dropping those whose time is up.
void insert_challenge(Conn &c, const ChallengeRow &row, int64_t now_micros);
int64_t count_challenges(Conn &c);
std::optional<ChallengeRow> find_challenge(Conn &c, const std::string &id);
void delete_challenge(Conn &c, const std::string &id);

}  // namespace ardil
