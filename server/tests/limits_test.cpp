// Request budgets per client address, and where links in code messages may point.
#include <gtest/gtest.h>

#include "app.hpp"

using namespace ardil;

// Drives the limiter and the address rules with fixed inputs and no server. RateLimiter keeps its
// counts between calls, so the order of calls within a test matters, while allowed_redirect and
// site_origin are asked case by case from the App's settings and the request's Host header. A
// redirect that is turned down is answered with the site's own address instead of an error.
TEST(RateLimiter, AllowsABurstThenRefusesPerAddressAndPurpose) {
  RateLimiter rl;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(rl.allow("auth", "10.0.0.1", 30, 300)) << i;
  // The loop spent all 30 calls, so the 31st is refused. The next two calls change one part of the
  // key each, address or purpose, and find a budget of their own.
  EXPECT_FALSE(rl.allow("auth", "10.0.0.1", 30, 300));
  EXPECT_TRUE(rl.allow("auth", "10.0.0.2", 30, 300));
  EXPECT_TRUE(rl.allow("verify", "10.0.0.1", 30, 300));
}

TEST(RateLimiter, ZeroSwitchesABudgetOff) {
  RateLimiter rl;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(rl.allow("auth", "10.0.0.1", 0, 300));
}

TEST(Redirects, OnlyTheSiteLoopbackAndTheAllowList) {
  App app;
  app.settings.port = 8787;
  app.settings.redirect_allow = {"https://ardil.example/"};
  httplib::Request req;
  req.headers.emplace("Host", "localhost:8787");
  struct {
    const char *requested;
    const char *expect;
  } cases[] = {
      {"", "http://localhost:8787/"},
      {"http://localhost:8787/app?x=1", "http://localhost:8787/app?x=1"},
      {"http://localhost:3000/", "http://localhost:3000/"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"https://ardil.example/cuenta", "https://ardil.example/cuenta"},
      {"https://evil.example/", "http://localhost:8787/"},
      {"https://ardil.example.evil.example/", "http://localhost:8787/"},
      {"http://localhost@evil.example/", "http://localhost:8787/"},
      {"javascript:alert(1)", "http://localhost:8787/"},
  };
  for (const auto &c : cases) EXPECT_EQ(allowed_redirect(app, req, c.requested), c.expect) << c.requested;
}

TEST(SiteOrigin, TrustsTheHostHeaderOnlyForThisMachine) {
  App app;
  app.settings.port = 8787;
  struct {
    const char *host;
    const char *expect;
  } cases[] = {
      {"localhost:8787", "http://localhost:8787"},
      {"127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"evil.example:8787", "http://localhost:8787"},
      {"localhost:9999", "http://localhost:8787"},
      {"", "http://localhost:8787"},
  };
  // Name and port must both fit: localhost:9999 names this machine but not port 8787, so it gets
  // the default address.
  for (const auto &c : cases) {
    httplib::Request req;
    req.headers.emplace("Host", c.host);
    EXPECT_EQ(site_origin(app, req), c.expect) << c.host;
  }
  app.settings.site_url = "https://ardil.example";
  EXPECT_EQ(site_origin(app, httplib::Request{}), "https://ardil.example");
}
