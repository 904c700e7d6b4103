// Settings from the environment, and the data directory's signing secret and anon key.
#include "settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto.hpp"
#include "util.hpp"

namespace ardil {

namespace {
// 48 bytes become 64 base64 characters in the file, and lie above the 32 that load_or_create_keys
// demands when it reads the secret back.
constexpr std::size_t kSecretBytes = 48;
// Comes to 315360000 seconds, ten years of 365 days.
constexpr int64_t kAnonKeyLifetimeSeconds = 10ll * 365 * 24 * 3600;

// The fallback is for an unset variable only; one set to nothing gives "". env_int and env_bool
// differ here: they take their fallback in both cases.
std::string env(const char *name, const std::string &fallback = "") {
  const char *v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// Accepts 0 to 1000000000, which fits an int. "30s" and "-1" throw, and so does a number too long
// for long, because strtol then returns its largest value and the range test catches it.
int env_int(const char *name, int fallback) {
  const char *v = std::getenv(name);
  if (!v || !*v) return fallback;
  char *end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 0 || n > 1000000000) throw std::runtime_error(std::string(name) + " must be a whole number");
  return int(n);
}

// Case does not matter, and a misspelt word throws instead of quietly becoming the fallback.
bool env_bool(const char *name, bool fallback) {
  std::string v = to_lower(env(name));
  if (v.empty()) return fallback;
  if (v == "1" || v == "true" || v == "on" || v == "yes") return true;
  if (v == "0" || v == "false" || v == "off" || v == "no") return false;
  throw std::runtime_error(std::string(name) + " must be on or off");
}

// A comma-separated list, empty items and surrounding spaces left out.
std::vector<std::string> env_list(const char *name) {
  std::vector<std::string> out;
  std::string all = env(name);
  // p may equal the size, which is how the empty piece after a trailing comma, or an unset
  // variable, is read and dropped: "a, b," gives "a" and "b".
  for (std::size_t p = 0; p <= all.size();) {
    std::size_t c = all.find(',', p);
    std::string item = trim_text(all.substr(p, c == std::string::npos ? std::string::npos : c - p));
    if (!item.empty()) out.push_back(item);
    if (c == std::string::npos) break;
    p = c + 1;
  }
  return out;
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file only if none exists yet (two processes starting at once agree on one value), then
// answers whatever the file holds.
std::string create_once(const std::string &path, const std::string &content, mode_t mode) {
  // The temporary file sits beside the target because a hard link cannot cross file systems. The
  // process id and random suffix keep processes that start together from sharing one.
  std::string tmp = path + ".tmp" + std::to_string(getpid()) + random_alnum(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
  // A short write counts as failure. The fsync comes before the link, so the final name is never
  // given to content that has not been flushed.
  bool ok = ::write(fd, content.data(), content.size()) == ssize_t(content.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + tmp);
  }
  // link fails with EEXIST when the target exists, where rename would replace it. That makes the
  // first process win and leaves an existing secret untouched.
  int linked = ::link(tmp.c_str(), path.c_str());
  // Saved at once, since the unlink that follows may change errno.
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) throw std::runtime_error("cannot create " + path + ": " + std::strerror(link_errno));
  // Reading back matters when the link lost: the caller must use the value in the file, not the
  // content it brought.
  auto now = read_file(path);
  if (!now) throw std::runtime_error("cannot read " + path);
  return *now;
}

}  // namespace

// Fields passed as their own fallback keep their value when the variable is unset; the others,
// site_url and the lists among them, are overwritten with an empty value. Anything set earlier in
// those is lost, so call this before applying other sources. A malformed number or switch throws
// midway, with the fields above it already assigned.
void Settings::load_environment() {
  email_hook_url = env("ARDIL_EMAIL_HOOK_URL");
  sms_hook_url = env("ARDIL_SMS_HOOK_URL");
  hook_secret = env("ARDIL_HOOK_SECRET");
  confirm_email = env_bool("ARDIL_CONFIRM_EMAIL", confirm_email);
  phone_enabled = env_bool("ARDIL_PHONE_ENABLED", phone_enabled);
  site_url = env("ARDIL_SITE_URL");
  while (!site_url.empty() && site_url.back() == '/') site_url.pop_back();
  redirect_allow = env_list("ARDIL_REDIRECT_ALLOW");
  // Browsers send Origin without a trailing slash, so the loop below strips it from the configured
  // entries.
  allowed_origins = env_list("ARDIL_ALLOWED_ORIGINS");
  for (auto &o : allowed_origins)
    while (!o.empty() && o.back() == '/') o.pop_back();
  chat_models = env_list("ARDIL_CHAT_MODELS");
  chat_upstream = env("ARDIL_CHAT_UPSTREAM");
  chat_model = env("ARDIL_CHAT_MODEL");
  chat_api_key = env("ARDIL_CHAT_API_KEY");
  image_upstream = env("ARDIL_IMAGE_UPSTREAM");
  image_model = env("ARDIL_IMAGE_MODEL");
  image_api_key = env("ARDIL_IMAGE_API_KEY");
  image_timeout_seconds = env_int("ARDIL_IMAGE_TIMEOUT_SECONDS", image_timeout_seconds);
  // env_int lets 0 through, so the timeout is raised to one second here.
  if (image_timeout_seconds < 1) image_timeout_seconds = 1;
  npm_dir = env("ARDIL_NPM_DIR", npm_dir);
  rate_auth_per_5min = env_int("ARDIL_RATE_LIMIT_AUTH", rate_auth_per_5min);
  rate_refresh_per_5min = env_int("ARDIL_RATE_LIMIT_REFRESH", rate_refresh_per_5min);
  rate_verify_per_5min = env_int("ARDIL_RATE_LIMIT_VERIFY", rate_verify_per_5min);
  rate_otp_per_hour = env_int("ARDIL_RATE_LIMIT_OTP", rate_otp_per_hour);
  rate_chat_per_minute = env_int("ARDIL_RATE_LIMIT_CHAT", rate_chat_per_minute);
  rate_image_per_minute = env_int("ARDIL_RATE_LIMIT_IMAGE", rate_image_per_minute);
  threads = env_int("ARDIL_THREADS", threads);
  if (threads < limits::kMinThreads) threads = limits::kMinThreads;
  max_connections_per_client = env_int("ARDIL_MAX_CONNECTIONS_PER_CLIENT", max_connections_per_client);
  head_deadline_seconds = env_int("ARDIL_HEAD_DEADLINE_SECONDS", head_deadline_seconds);
  email_otp_ttl_seconds = env_int("ARDIL_EMAIL_CODE_LIFETIME_SECONDS", email_otp_ttl_seconds);
  sms_otp_ttl_seconds = env_int("ARDIL_SMS_CODE_LIFETIME_SECONDS", sms_otp_ttl_seconds);
  code_resend_seconds = env_int("ARDIL_CODE_RESEND_SECONDS", code_resend_seconds);
  refresh_reuse_seconds = env_int("ARDIL_REFRESH_REUSE_SECONDS", refresh_reuse_seconds);
}

// The secret must come first, because the anon key is signed with it and then checked against it.
Keys load_or_create_keys(const std::string &data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) throw std::runtime_error("cannot create data directory " + data_dir + ": " + ec.message());
  ::chmod(data_dir.c_str(), 0700);
  Keys k;
  std::string secret_path = data_dir + "/jwt-secret";
  // A fresh secret is generated on each call, but create_once discards it when the file exists.
  // The newline is only for the file and is trimmed before decoding.
  std::string secret_text = trim_text(create_once(secret_path, base64_encode(random_bytes(kSecretBytes)) + "\n", 0600));
  struct stat st{};
  // 077 covers the permission bits of group and others. A file found with 0644 leaves 044 and is
  // set back to 0600.
  if (::stat(secret_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(secret_path.c_str(), 0600);
  auto secret = base64_decode(secret_text);
  // Throws instead of making a new secret, which would invalidate every token signed with the old
  // one.
  if (!secret || secret->size() < 32) throw std::runtime_error(secret_path + " does not hold a usable secret");
  k.jwt_secret = *secret;
  int64_t iat = now_seconds();
  Json anon = {{"iss", "supabase"}, {"ref", "ardil"}, {"role", "anon"}, {"iat", iat},
               {"exp", iat + kAnonKeyLifetimeSeconds}};
  // Signed anew on each start, yet the stored key wins, so iat and exp stay those of the first
  // run. The secret itself is not in it, hence the readable 0644.
  k.anon_key = trim_text(create_once(data_dir + "/anon-key", jwt_sign(anon, k.jwt_secret) + "\n", 0644));
  // The key may come from an older file, so this catches a jwt-secret that was replaced while
  // anon-key stayed behind.
  auto check = jwt_verify(k.anon_key, k.jwt_secret, now_seconds());
  if (!check.claims) throw std::runtime_error(data_dir + "/anon-key was not made from this directory's secret");
  return k;
}

}  // namespace ardil
