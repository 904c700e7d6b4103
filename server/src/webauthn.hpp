// WebAuthn checks for passkeys, as pure functions over the bytes a browser sends: client data, CBOR
// attestation objects ("none" and "packed" self attestation), authenticator data, COSE public keys and
// their signatures. Nothing here touches the database or the network; every refusal is a value.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ardil::webauthn {

// Malformed: the bytes are not a credential response at all. Failed: they are, but a check refused them.
enum class Refusal { Malformed, Failed };
struct Error {
  Refusal kind;
  std::string reason;  // for the server's log and for tests; never shown to the caller
};
template <class T>
using Result = std::variant<T, Error>;

// What the relying party expects of one ceremony.
struct Expectations {
  std::string rp_id;
  std::string challenge;  // the issued challenge's raw bytes
  std::function<bool(const std::string &origin)> origin_ok;
  bool require_user_verification = false;
};

// A credential made by a registration ceremony, ready to store.
struct NewCredential {
  std::string credential_id;  // raw bytes
  std::string public_key;     // the COSE key's CBOR bytes, as the authenticator sent them
  int alg = 0;
  uint32_t sign_count = 0;
  std::string aaguid;  // 16 raw bytes
  bool backup_eligible = false;
  bool backed_up = false;
  bool user_verified = false;
};

// What the server kept of a credential, as an assertion needs it.
struct StoredCredential {
  std::string public_key;  // COSE CBOR bytes
  uint32_t sign_count = 0;
  bool backup_eligible = false;
};

struct Assertion {
  uint32_t sign_count = 0;
  bool backed_up = false;
  bool user_verified = false;
};

// Registration: clientDataJSON and the attestation object, both as raw bytes.
Result<NewCredential> verify_registration(const Expectations &want, std::string_view client_data_json,
                                          std::string_view attestation_object);

// Authentication: clientDataJSON, authenticatorData and the signature as raw bytes, against the stored key.
// A sign count that does not grow (while either side counts) means the key may have been copied: refused.
Result<Assertion> verify_assertion(const Expectations &want, const StoredCredential &stored,
                                   std::string_view client_data_json, std::string_view authenticator_data,
                                   std::string_view signature);

// The COSE algorithms this server verifies, in the order it offers them.
const std::vector<int> &supported_algorithms();

// The length of the one CBOR item at the start of `bytes`, if it is well formed within `bytes`: definite
// lengths only, no declared length beyond the bytes that follow, at most `max_depth` levels of nesting.
std::optional<std::size_t> cbor_item_length(std::string_view bytes, int max_depth = 8);

// The COSE key's algorithm, if the key is one this server can verify with.
std::optional<int> cose_key_algorithm(std::string_view cose_key);
// Whether `signature` signs `data` under the COSE key.
bool verify_signature(std::string_view cose_key, std::string_view data, std::string_view signature);

// The authenticator's product name for a known AAGUID (raw 16 bytes), or "Passkey".
std::string friendly_name_for(std::string_view aaguid);

}  // namespace ardil::webauthn
