// Run settings of ardil-server (command line and ARDIL_* environment variables) and the per-data-directory
// signing secret with its public (anon) key.
#pragma once
#include <string>
#include <vector>

namespace ardil {

struct Settings {
  std::string data_dir;
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string web_dir;
  std::string npm_dir;
  std::string site_url;                   // ARDIL_SITE_URL; empty: the origin each request came to
  std::vector<std::string> redirect_allow;  // ARDIL_REDIRECT_ALLOW, comma-separated URL prefixes
  std::string email_hook_url, sms_hook_url, hook_secret;
  bool confirm_email = true;
  bool phone_enabled = true;
  std::string chat_upstream, chat_model, chat_api_key;
  std::string image_upstream, image_model, image_api_key;
  // Per-client-address request budgets, as the hosted service's defaults.
  int rate_auth_per_5min = 30;      // sign-up and password sign-in
  int rate_refresh_per_5min = 150;  // token refresh
  int rate_verify_per_5min = 30;    // code and link verification, account changes
  int rate_otp_per_hour = 30;       // code requests and resends
  int threads = 48;
  int email_otp_ttl_seconds = 86400;
  int sms_otp_ttl_seconds = 60;

  // Reads the ARDIL_* environment on top of the defaults.
  void load_environment();
};

struct Keys {
  std::string jwt_secret;
  std::string anon_key;
};

// Creates DIR (0700) and its signing secret (0600) on first use; the anon key is made from the secret once
// and kept beside it so that it never changes for a data directory.
Keys load_or_create_keys(const std::string &data_dir);

}  // namespace ardil
