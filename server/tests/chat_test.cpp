// /chat against a fake OpenAI-compatible upstream: what is sent, and how each answer comes back.
#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>

#include "chat.hpp"

using namespace ardil;

namespace {
// A scriptable chat-completions service on loopback that keeps the last request it got.
struct FakeUpstream {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  int status = 200;
  std::string body = R"({"choices":[{"message":{"role":"assistant","content":"¡Hola! ¿En qué te ayudo?"}}]})";
  std::string content_type = "application/json";
  std::string last_path, last_body, last_auth;

  FakeUpstream() {
    // The pattern takes a POST on whatever path the client builds, so a wrongly joined URL shows
    // up as a wrong last_path and not as a 404. The handler runs on the server's thread while the
    // tests set status and body from their own; there is no lock, so those fields are to be
    // changed only between requests.
    svr.Post(".*", [this](const httplib::Request &req, httplib::Response &res) {
      last_path = req.path;
      last_body = req.body;
      last_auth = req.get_header_value("Authorization");
      res.status = status;
      res.set_content(body, content_type.c_str());
    });
    // Binding comes before the thread starts, so port is already known when base() builds the URL
    // from it.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
  }
  ~FakeUpstream() {
    // listen_after_bind returns only once the server is stopped, so stop has to come before join
    // or the join would wait forever.
    svr.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }
};

// A turn with two earlier messages, one image and one file that is no image. Its model name
// differs from the one the test puts in Settings, so the test can tell which of the two is sent
// on.
const char *kTurn = R"({"message":"¿Y mañana?","history":[{"role":"user","content":"Hola"},{"role":"assistant","content":"¡Hola!"}],
  "conversation_id":"c1","user_id":"u1","model":"ardil-1.5",
  "attachments":[{"name":"foto.png","type":"image/png","size":3,"data":"data:image/png;base64,AAAA"},
                 {"name":"datos.bin","type":"application/octet-stream","size":3,"data":"data:application/octet-stream;base64,AAAA"}]})";
}  // namespace

// Default Settings name no upstream. That counts as an ordinary answer with status 200, and the
// reply text names the setting to fill in.
TEST(Chat, WithoutAModelAnswersPlainlyThatNoneIsConfigured) {
  Settings s;
  ChatAnswer a = answer_chat(s, R"({"message":"hola","history":[]})");
  EXPECT_EQ(a.status, 200);
  Json j = Json::parse(a.body);
  EXPECT_NE(j["reply"].get<std::string>().find("No hay ningún modelo configurado"), std::string::npos);
  EXPECT_NE(j["reply"].get<std::string>().find("ARDIL_CHAT_UPSTREAM"), std::string::npos);
  EXPECT_EQ(j["searched"], false);
}

TEST(Chat, ForwardsHistoryMessageAndImagesToTheUpstream) {
  FakeUpstream up;
  Settings s;
  s.chat_upstream = up.base();
  s.chat_model = "llama3.1";
  s.chat_api_key = "sk-test";
  ChatAnswer a = answer_chat(s, kTurn);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(a.body)["reply"], "¡Hola! ¿En qué te ayudo?");
  EXPECT_EQ(up.last_path, "/v1/chat/completions");
  EXPECT_EQ(up.last_auth, "Bearer sk-test");
  Json sent = Json::parse(up.last_body);
  // The model comes from the server's settings; the "ardil-1.5" of the request is not passed on.
  EXPECT_EQ(sent["model"], "llama3.1");
  // Two messages of history plus the new one make three, oldest first.
  ASSERT_EQ(sent["messages"].size(), 3u);
  EXPECT_EQ(sent["messages"][0], (Json{{"role", "user"}, {"content", "Hola"}}));
  EXPECT_EQ(sent["messages"][1]["role"], "assistant");
  const Json &last = sent["messages"][2]["content"];
  ASSERT_TRUE(last.is_array());
  EXPECT_EQ(last[0]["type"], "text");
  // The binary file reaches the model only as a name inside the text part. The image gets a part
  // of its own, so the content has two parts and not three.
  EXPECT_NE(last[0]["text"].get<std::string>().find("datos.bin"), std::string::npos);
  EXPECT_EQ(last[1]["image_url"]["url"], "data:image/png;base64,AAAA");
  EXPECT_EQ(last.size(), 2u);
}

TEST(Chat, UpstreamAnswersBecomeRepliesOrErrors) {
  FakeUpstream up;
  Settings s;
  // Here the setting already holds the full endpoint with a trailing slash. The last check of this
  // test expects the same path as from a bare "/v1" base, with nothing appended twice.
  s.chat_upstream = up.base() + "/chat/completions/";
  struct {
    const char *name;
    int status;
    std::string body;
    int expect_status;
    std::string expect_reply;
  } cases[] = {
      {"text parts", 200, R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}]})", 200, "ab"},
      {"legacy text", 200, R"({"choices":[{"text":"viejo"}]})", 200, "viejo"},
      {"server error", 500, R"({"error":"boom"})", 502, ""},
      {"not JSON", 200, "hola", 502, ""},
      {"no choices", 200, R"({"choices":[]})", 502, ""},
  };
  for (const auto &c : cases) {
    up.status = c.status;
    up.body = c.body;
    ChatAnswer a = answer_chat(s, R"({"message":"x"})");
    EXPECT_EQ(a.status, c.expect_status) << c.name;
    // An empty expect_reply marks a case that must fail: its body then has to carry an "error"
    // field.
    if (!c.expect_reply.empty()) EXPECT_EQ(Json::parse(a.body)["reply"], c.expect_reply) << c.name;
    else EXPECT_TRUE(Json::parse(a.body).contains("error")) << c.name;
  }
  EXPECT_EQ(up.last_path, "/v1/chat/completions");
}

TEST(Chat, UnreachableUpstreamAndBadRequestsAreClearErrors) {
  Settings s;
  // Nothing is expected to listen on port 1, so the connection fails and the answer is 502, the
  // same status as for an upstream that answers badly.
  s.chat_upstream = "http://127.0.0.1:1/v1";
  EXPECT_EQ(answer_chat(s, R"({"message":"x"})").status, 502);
  // The upstream is still unreachable here, so a 400 in place of a 502 shows that the request is
  // checked before a connection is tried.
  EXPECT_EQ(answer_chat(s, "no es json").status, 400);
  EXPECT_EQ(answer_chat(s, R"({"history":[]})").status, 400);
  // A thousand nested, unclosed arrays must also end as a plain 400.
  EXPECT_EQ(answer_chat(s, std::string(1000, '[')).status, 400);
}
