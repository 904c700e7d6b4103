// Calls to the outside services the operator configured behind /chat and /image (OpenAI-compatible
// endpoints): where a call goes, the client that makes it, and a call whose answer is bounded in size
// and in time before its memory is spent.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include <httplib.h>

#include "util.hpp"

namespace ardil {

// `endpoint` ("/chat/completions", "/images/generations") under the operator's base address, which may
// already end with it; nullopt when the base is not an absolute http(s) address.
std::optional<UrlParts> upstream_url(std::string base, const std::string &endpoint);

// A client of `target`'s origin that waits at most `seconds` for each read and write.
httplib::Client upstream_client(const UrlParts &target, int seconds);

enum class Fetched { Ok, Unreachable, TimedOut, TooLarge };

struct FetchResult {
  Fetched outcome = Fetched::Unreachable;
  int status = 0;
  std::string content_type;
  std::string body;
};

// Sends `req`, keeping at most `max_bytes` of the answer's body and giving up once `deadline` has passed
// (a body that trickles in is cut off too, not only one that stalls).
FetchResult fetch_bounded(httplib::Client &cli, httplib::Request req, std::size_t max_bytes,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace ardil
