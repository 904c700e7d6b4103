// Every fixed size, window, lifetime and count of ardil-server in one block, so that a limit is read and
// changed in one place and every message that names one is built from the constant. Values an operator
// (or a test) may want to change at run time are settings (settings.hpp) whose defaults come from here.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ardil::limits {

// ---- request bodies (bytes) ----
constexpr std::size_t kMaxRequestBody = 32 * 1024 * 1024;  // the largest room's limit
constexpr std::size_t kMaxAuthBody = 64 * 1024;
constexpr std::size_t kMaxRestBody = 8 * 1024 * 1024;
constexpr std::size_t kMaxChatBody = 32 * 1024 * 1024;  // four 5 MiB files as base64, and the text
constexpr std::size_t kMaxImageBody = 16 * 1024;  // a description of 1,000 characters, JSON-escaped

// ---- connections ----
constexpr int kKeepAliveSeconds = 5;
constexpr std::size_t kKeepAliveRequests = 10000;
constexpr int kReadTimeoutSeconds = 30;
constexpr int kWriteTimeoutSeconds = 120;
constexpr int kHeadDeadlineSeconds = 10;        // the whole request head, however slowly it trickles in
constexpr int kMaxConnectionsPerClient = 64;    // open connections from one client address
constexpr int kListenBacklog = 1024;          // connections the kernel queues before they are accepted
constexpr int kDefaultThreads = 48;
constexpr int kMinThreads = 2;

// ---- auth ----
constexpr int64_t kAccessTokenSeconds = 3600;
constexpr int kCodeResendSeconds = 60;      // one code per address or number per window
constexpr int kRefreshReuseSeconds = 10;    // a replaced refresh token still answers within this window
constexpr int kEmailCodeLifetimeSeconds = 86400;
constexpr int kSmsCodeLifetimeSeconds = 60;
constexpr std::size_t kCodeDigits = 6;
constexpr int kMaxCodeAttempts = 5;  // wrong tries after which a code dies
constexpr std::size_t kMaxPasswordBytes = 72;
constexpr std::size_t kMinPasswordLength = 6;
constexpr int kConcurrentPasswordHashes = 2;  // argon2id holds 19 MiB per hash while it runs

// ---- passkeys ----
constexpr int kPasskeyChallengeSeconds = 300;   // a ceremony's challenge lives this long, and is used once
constexpr std::size_t kPasskeyChallengeBytes = 32;
constexpr int64_t kMaxPasskeysPerUser = 10;
constexpr std::size_t kMaxPasskeyNameBytes = 120;  // UTF-8 bytes of a friendly name
constexpr int64_t kMaxLiveChallenges = 100000;   // challenges waiting at once, over every client
constexpr std::size_t kMaxTransports = 8;

// ---- request budgets per client address (the hosted service's defaults) ----
constexpr int kRateAuthPer5Min = 30;      // sign-up and password sign-in
constexpr int kRateRefreshPer5Min = 150;  // token refresh
constexpr int kRateVerifyPer5Min = 30;    // code and link verification, account changes
constexpr int kRateOtpPerHour = 30;       // code requests and resends
constexpr int kRateChatPerMinute = 60;    // chat turns
constexpr int kRateImagePerMinute = 10;   // pictures, per user (each one spends the operator's credit)
constexpr int kRateLimiterMaxKeys = 100000;

// ---- chat ----
constexpr int kUpstreamTimeoutSeconds = 85;  // the page gives up after 90 s
constexpr std::size_t kMaxHistory = 100;

// ---- images ----
constexpr std::size_t kMaxImagePromptChars = 1000;  // counted in UTF-16 code units, as the page counts
constexpr int kImageTimeoutSeconds = 110;            // generation and fetching together; the page waits 120 s
constexpr std::size_t kMaxImageBytes = 16 * 1024 * 1024;  // one picture, as bytes
constexpr std::size_t kMaxImageAnswerBytes = kMaxImageBytes / 3 * 4 + 64 * 1024;  // its base64 in JSON

// ---- the database's single writer ----
// Requests take the writer in arrival order and share commits: a batch is committed (one sync of the log)
// when no request waits for the writer, or once it holds this many writes or is this old.
constexpr std::size_t kWriteBatchMaxWrites = 64;
constexpr int kWriteBatchMaxMicros = 5000;
// The write-ahead log is copied into the database file once it holds this many pages (4 KiB each): first by
// a background thread beside the writes, then, in a short pause between two batches, the few pages
// written meanwhile, so that the next batch starts the log again from its beginning. Should the log not
// restart (a read still used its older pages), the copy is tried again after this many more pages, and past
// the hard limit the writer itself waits for the readers and restarts it, which bounds the file on disk.
constexpr int kWalCheckpointPages = 1000;
constexpr int kWalCheckpointRetryPages = 256;
constexpr int kWalMaxPages = 8192;
constexpr int kWalRestartWaitMicros = 10000;  // the pause's longest wait for reads that began before it
constexpr int kWalRestartPollMicros = 100;

// ---- JSON ----
constexpr int kMaxJsonDepth = 256;

}  // namespace ardil::limits
