// The command bridge: dispatch, the permission check by window and origin, greet and the link opener.
#include <gtest/gtest.h>

#include "bridge.hpp"
#include "config.hpp"
#include "text.hpp"

namespace ardil {
namespace {

using nlohmann::json;

// Drives a Bridge through its invoke call and checks the exact replies, with a recording opener in
// place of the desktop so that no link is really opened. Each call carries a command, JSON
// arguments, a window label and an origin, and the helper in the fixture fills in the last two
// with values the configuration grants. A test therefore changes just the part it is about. The
// later tests check the compiled configuration and the URL helpers directly, without a bridge.
const std::string kStart = "https://ardil.example/";
const std::string kStartOrigin = "https://ardil.example";
const std::string kForeign = "https://evil.example";
const std::string kGreeting = "! You've been greeted from C++!";

// Notes what reached the opener, which lets a test tell a call refused by the bridge from one that
// was passed on.
class RecordingOpener : public Opener {
 public:
  Expected<void> open_url(const std::string& url) override {
    opened.push_back(url);
    // The URL is recorded before the failure is returned, so a failed attempt still counts as one
    // that reached the opener.
    if (fail_next) return fail("no handler for " + url);
    return {};
  }
  Expected<void> reveal_item(const std::string& path) override {
    revealed.push_back(path);
    return {};
  }
  std::vector<std::string> opened, revealed;
  // Affects open_url alone and stays set until a test clears it.
  bool fail_next = false;
};

class BridgeTest : public ::testing::Test {
 protected:
  // The defaults are a granted pair, the application origin and the window "main", so a call that
  // names neither gets past the permission check.
  Reply call(std::string cmd, json args, std::string origin = std::string(kAppOrigin), std::string window = "main") {
    return bridge.invoke(Invocation{std::move(cmd), std::move(args), std::move(window), std::move(origin)});
  }
  // Members are initialised in declaration order, so config and opener must stay above the bridge
  // that is built from them. GoogleTest makes a new fixture for each test, which keeps recorded
  // URLs from leaking between tests.
  AppConfig config = make_config(kStart);
  RecordingOpener opener;
  Bridge bridge{config, opener};
};

TEST_F(BridgeTest, GreetFromTheApplicationAndStartOrigins) {
  for (const std::string& origin : {std::string(kAppOrigin), kStartOrigin}) {
    // The nested braces make a JSON object, {"name": "Ana"}, because the inner list is a pair
    // whose first element is a string.
    const Reply r = call("greet", {{"name", "Ana"}}, origin);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), json("Hello, Ana" + kGreeting));
  }
}

// Each row breaks the grant in one respect, origin or window, and both commands must be refused
// for it. An origin has to match as a whole: the same host with another scheme or port is a
// different origin.
TEST_F(BridgeTest, OtherOriginsAndWindowsAreRefused) {
  const struct {
    std::string origin, window;
  } refused[] = {{kForeign, "main"},
                 {"http://ardil.example", "main"},       // scheme differs
                 {"https://ardil.example:8443", "main"},  // port differs
                 {"null", "main"},
                 {"", "main"},
                 {std::string(kAppOrigin), "other"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.origin + " " + r.window);
    const Reply g = call("greet", {{"name", "Ana"}}, r.origin, r.window);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), "greet not allowed on window \"" + r.window + "\" for origin \"" + r.origin + "\"");
    // The URL itself fits a granted pattern, so the refusal can come only from the origin or the
    // window.
    const Reply o = call(std::string(kOpenUrl), {{"url", "https://example.com/"}}, r.origin, r.window);
    ASSERT_FALSE(o.ok());
    EXPECT_NE(o.error().find("plugin:opener|open_url not allowed"), std::string::npos);
  }
  // Checked once after the loop: none of the refused calls got as far as the opener.
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(BridgeTest, GreetKeepsTheNameByteForByte) {
  // The last name gives its length, 6, because a string built from the bare literal would end at
  // the NUL and the test would lose the bytes after it.
  const std::string names[] = {"", "Ana", "José Ñúñez", "🙂 emoji", "\"quotes\" and 'apostrophes'",
                               "<b>markup</b> & amp;", "  spaces  ", std::string("nul\0in", 6)};
  for (const std::string& name : names) {
    // The extra key "other" shows that arguments the command does not use are ignored.
    const Reply r = call("greet", {{"name", name}, {"other", 1}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().get<std::string>(), "Hello, " + name + kGreeting);
  }
}

// Separates an absent key from a value of the wrong type. Arguments that are not an object, and a
// key in another case such as "Name", count as missing. A key that is present with null is a type
// error, reported as "unit value".
TEST_F(BridgeTest, GreetArgumentErrorsNameTheCommandAndTheKey) {
  const std::string missing = "invalid args `name` for command `greet`: command greet missing required key name";
  const std::string type = "invalid args `name` for command `greet`: invalid type: ";
  const struct {
    json args;
    std::string message;
  } rows[] = {
      {json(), missing},
      {json::object(), missing},
      {json::array({"Ana"}), missing},
      {json("Ana"), missing},
      {json{{"Name", "Ana"}}, missing},
      {json{{"name", 5}}, type + "integer `5`, expected a string"},
      {json{{"name", -5}}, type + "integer `-5`, expected a string"},
      {json{{"name", 1.5}}, type + "floating point `1.5`, expected a string"},
      {json{{"name", nullptr}}, type + "unit value, expected a string"},
      {json{{"name", true}}, type + "boolean `true`, expected a string"},
      {json{{"name", json::array()}}, type + "sequence, expected a string"},
      {json{{"name", json::object()}}, type + "map, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    const Reply r = call("greet", row.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.message);
  }
}

// Names are matched exactly, so a capital, a trailing space or a missing plugin prefix gives an
// unknown command. The origin and window are granted ones here, which is why the reply is "not
// found" and not a refusal.
TEST_F(BridgeTest, UnknownCommandsAreNotFound) {
  for (const char* cmd : {"Greet", "greet ", "gree", "", "plugin:opener|open_path", "plugin:fs|read", "open_url"}) {
    const Reply r = call(cmd, {{"name", "Ana"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Command ") + cmd + " not found");
  }
}

TEST_F(BridgeTest, OpenUrlFollowsTheGrantedPatterns) {
  const struct {
    const char* url;
    bool opens;
  } rows[] = {
      {"https://example.com/a?b#c", true}, {"http://example.com/", true},   {"mailto:ana@example.com", true},
      {"tel:+34600000000", true},          {"javascript:alert(1)", false},  {"file:///etc/passwd", false},
      {"ftp://example.com/", false},       {"data:text/html,hi", false},    {"HTTPS://EXAMPLE.COM/", false},
      {"https:", false},                   {"about:blank", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // The opener is shared by the rows, so the list is emptied to make the count below belong to
    // one row.
    opener.opened.clear();
    for (const std::string& origin : {std::string(kAppOrigin), kStartOrigin}) {
      const Reply r = call(std::string(kOpenUrl), {{"url", row.url}}, origin);
      EXPECT_EQ(r.ok(), row.opens) << (r.ok() ? "" : r.error());
      if (!row.opens) {
        EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + row.url);
      }
    }
    // A permitted URL is opened once for each of the two origins, hence 2; a refused one never
    // reaches the opener.
    EXPECT_EQ(opener.opened.size(), row.opens ? 2u : 0u);
  }
}

TEST_F(BridgeTest, OpenUrlErrorsComeBackAsRejections) {
  const Reply missing = call(std::string(kOpenUrl), json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing "
            "required key url");
  // Set after the missing-argument case, so that the next call passes the bridge's own checks and
  // fails in the opener, whose message must come back unchanged.
  opener.fail_next = true;
  const Reply failed = call(std::string(kOpenUrl), {{"url", "https://example.com/"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no handler for https://example.com/");
}

// The reveal command is bound to the granted origins like the others, and the identity queries
// take null arguments since they read none.
TEST_F(BridgeTest, RevealItemAndIdentityQueries) {
  EXPECT_TRUE(call(std::string(kRevealItem), {{"path", "/tmp"}}).ok());
  EXPECT_EQ(opener.revealed, std::vector<std::string>{"/tmp"});
  EXPECT_FALSE(call(std::string(kRevealItem), {{"path", "/tmp"}}, kForeign).ok());
  EXPECT_EQ(call(std::string(kAppName), nullptr).value(), json("Ardil AI"));
  EXPECT_EQ(call(std::string(kAppVersion), nullptr, kStartOrigin).value(), json("0.1.0"));
  EXPECT_EQ(call(std::string(kAppIdentifier), nullptr).value(), json("ardil-desktop"));
}

// Uses a start URL with a port, to show that the grant's second origin is derived from it: the
// final slash goes and 8787 stays, because it is not the default port for http.
TEST(Config, CompiledRecordsAndGrant) {
  const AppConfig c = make_config("http://localhost:8787/");
  EXPECT_EQ(c.identity.product_name, "Ardil AI");
  EXPECT_EQ(c.identity.version, "0.1.0");
  EXPECT_EQ(c.identity.identifier, "ardil-desktop");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Ardil AI");
  EXPECT_EQ(c.window.url, "http://localhost:8787/");
  EXPECT_EQ(c.window.width, 1200);
  EXPECT_EQ(c.window.height, 800);
  EXPECT_TRUE(c.window.resizable && c.window.maximizable && c.window.minimizable && c.window.closable);
  EXPECT_TRUE(c.window.drag_drop_enabled);
  EXPECT_FALSE(c.window.incognito || c.window.zoom_hotkeys_enabled || c.window.center);
  EXPECT_FALSE(c.build.content_security_policy.has_value());
  EXPECT_EQ(c.package.authors[0], "you");
  // ASSERT stops the test here if there is no grant, before element 0 is read.
  ASSERT_EQ(c.permissions.grants.size(), 1u);
  const Grant& g = c.permissions.grants[0];
  EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(g.origins, (std::vector<std::string>{"ardil://localhost", "http://localhost:8787"}));
  // Vector equality also fixes the order of the patterns, so reordering them in the configuration
  // fails this test.
  EXPECT_EQ(g.open_url_patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

// Three rows give an empty origin for different reasons: mailto has no "://", the file URL has an
// empty authority, and the relative path has no scheme. Port 443 is dropped for https and 80 for
// http.
TEST(Text, OriginOf) {
  const struct {
    const char* url;
    const char* origin;
  } rows[] = {
      {"http://localhost:8787/", "http://localhost:8787"},
      {"HTTPS://Ardil.Example/path?q", "https://ardil.example"},
      {"https://ardil.example:443/", "https://ardil.example"},
      {"http://ardil.example:80", "http://ardil.example"},
      {"https://ardil.example:8443/x", "https://ardil.example:8443"},
      {"http://user:pw@host:1/", "http://host:1"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"ardil://localhost/logo.png", "ardil://localhost"},
      {"mailto:ana@example.com", ""},
      {"file:///tmp/x", ""},
      {"/relative", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(origin_of(r.url), r.origin) << r.url;
}

TEST(Text, GlobMatch) {
  EXPECT_TRUE(glob_match("https://*", "https://a.b/c"));
  EXPECT_TRUE(glob_match("https://*", "https://"));
  EXPECT_FALSE(glob_match("https://*", "http://a"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
  EXPECT_TRUE(glob_match("mailto:*", "mailto:"));
  EXPECT_FALSE(glob_match("tel:*", " tel:1"));
}

}  // namespace
}  // namespace ardil
