// Run settings of ardil-server (command line and ARDIL_* environment variables) and the per-data-directory
// signing secret with its public (anon) key.
#pragma once
#include <string>
#include <vector>

#include "limits.hpp"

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
  int image_timeout_seconds = limits::kImageTimeoutSeconds;
  std::vector<std::string> allowed_origins;  // ARDIL_ALLOWED_ORIGINS: web origins that may use /chat
  std::vector<std::string> chat_models;      // ARDIL_CHAT_MODELS: models a client may choose
  // Per-client-address request budgets, as the hosted service's defaults.
  int rate_auth_per_5min = limits::kRateAuthPer5Min;
  int rate_refresh_per_5min = limits::kRateRefreshPer5Min;
  int rate_verify_per_5min = limits::kRateVerifyPer5Min;
  int rate_otp_per_hour = limits::kRateOtpPerHour;
  int rate_chat_per_minute = limits::kRateChatPerMinute;
  int rate_image_per_minute = limits::kRateImagePerMinute;  // per user, not per address
  int threads = limits::kDefaultThreads;
  int max_connections_per_client = limits::kMaxConnectionsPerClient;
  int head_deadline_seconds = limits::kHeadDeadlineSeconds;
  int email_otp_ttl_seconds = limits::kEmailCodeLifetimeSeconds;
  int sms_otp_ttl_seconds = limits::kSmsCodeLifetimeSeconds;
  int code_resend_seconds = limits::kCodeResendSeconds;
  int refresh_reuse_seconds = limits::kRefreshReuseSeconds;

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
