// Calls to the operator's outside services: their addresses, their clients, and answers bounded in size
// and time.
#include "upstream.hpp"

#include <algorithm>

namespace ardil {

namespace {
// Turns an operator's base address into a call whose answer is bounded. upstream_url settles the
// target, upstream_client sets the timeouts for it, and fetch_bounded sends the request and
// enforces size and total time from callbacks while the body arrives. The callbacks and the final
// classification share the result and two flags.
constexpr int kConnectSeconds = 10;
}  // namespace

std::optional<UrlParts> upstream_url(std::string base, const std::string &endpoint) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A base that already ends with the endpoint is used as it is, so the endpoint is not appended
  // twice.
  bool named = base.size() >= endpoint.size() && base.compare(base.size() - endpoint.size(), endpoint.size(), endpoint) == 0;
  auto target = split_url(named ? base : base + endpoint);
  if (!target || (target->scheme != "http" && target->scheme != "https")) return std::nullopt;
  return target;
}

httplib::Client upstream_client(const UrlParts &target, int seconds) {
  httplib::Client cli(target.origin);
  // The connect wait is held between 1 and 10 seconds: 0 gives 1, 60 gives 10.
  cli.set_connection_timeout(std::min(kConnectSeconds, std::max(seconds, 1)), 0);
  cli.set_read_timeout(seconds, 0);
  cli.set_write_timeout(seconds, 0);
  return cli;
}

FetchResult fetch_bounded(httplib::Client &cli, httplib::Request req, std::size_t max_bytes,
                          std::chrono::steady_clock::time_point deadline) {
  FetchResult out;
  bool too_large = false, late = false;
  req.response_handler = [&](const httplib::Response &r) {
    out.status = r.status;
    out.content_type = r.get_header_value("Content-Type");
    // A declared length over the limit ends the call before any of the body is kept.
    if (r.has_header("Content-Length") && r.get_header_value<uint64_t>("Content-Length") > max_bytes) {
      too_large = true;
      return false;
    }
    return true;
  };
  req.content_receiver = [&](const char *data, std::size_t n, uint64_t, uint64_t) {
    if (std::chrono::steady_clock::now() > deadline) {
      late = true;
      return false;
    }
    if (out.body.size() + n > max_bytes) {
      too_large = true;
      return false;
    }
    out.body.append(data, n);
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool ok = cli.send(req, res, error);
  // The flags are read before `ok`, because a callback that returns false also makes the send
  // fail, which would otherwise count as Unreachable.
  if (too_large) out.outcome = Fetched::TooLarge;
  else if (late || error == httplib::Error::Read || std::chrono::steady_clock::now() > deadline) out.outcome = Fetched::TimedOut;
  else out.outcome = ok ? Fetched::Ok : Fetched::Unreachable;
  if (out.outcome != Fetched::Ok) out.body.clear();
  return out;
}

}  // namespace ardil
