// The WebSocket channel against the running service, with real clients.
#include "api/api_test_support.hpp"
#include "support/ws_client.hpp"

namespace vexmoor::testing {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// The next message after those the test has read; "ping" flushes: when the
// answer to it is "pong", nothing was sent before it.
void expect_nothing_before_pong(WsClient& client) {
  client.send(Json{{"type", "ping"}});
  auto next = client.receive();
  // ASSERT_TRUE returns from this helper alone: it guards the dereference below, while the calling
  // test carries on with the failure recorded.
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Json::parse(R"({"type": "pong"})"));
}

TEST_F(ApiTest, WebSocketSendsTheQueueFirstAndAnswersRequests) {
  const std::string older = create_job(make_file("a.mov"));
  const std::string newer = create_job(make_file("b.mov"));
  WsClient client(port());
  auto queue = client.receive();
  ASSERT_TRUE(queue);
  EXPECT_EQ((*queue)["type"], "queue");
  ASSERT_EQ((*queue)["jobs"].size(), 2u);
  EXPECT_EQ((*queue)["jobs"][0]["jobId"], newer);
  EXPECT_EQ((*queue)["jobs"][0].dump().find("createdAt"), std::string::npos);
  // The older job is in the held worker's hands: queued, but no longer waiting.
  EXPECT_EQ((*queue)["jobs"][1], Json({{"jobId", older},
                                       {"fileName", "a.mov"},
                                       {"fileSize", 11},
                                       {"status", "queued"},
                                       {"progress", 0},
                                       {"stage", "queued"},
                                       {"preset", "medium"},
                                       {"overallProgress", 0},
                                       {"overallEta", nullptr},
                                       {"queuePosition", nullptr}}));
  // Positions count from 0. The older job no longer waits, so the newer one is first in line
  // although it was created second.
  EXPECT_EQ((*queue)["jobs"][0]["queuePosition"], 0);
  EXPECT_EQ((*queue)["paused"], false);

  struct Case {
    std::string name;
    std::string sent;
    // Json is ordered_json here, whose objects are sequences of pairs, so two such values are
    // equal only when their keys also come in the same order.
    std::optional<Json> reply;  // nothing: no reply at all
  };
  const std::string video = make_file("c.mov");
  const std::vector<Case> cases = {
      {"ping", R"({"type": "ping"})", Json::parse(R"({"type": "pong"})")},
      {"not json", "{oops", Json::parse(R"({"type": "error", "error": "Invalid JSON"})")},
      {"array", "[1, 2]", Json::parse(R"({"type": "error", "error": "Internal server error"})")},
      {"no playlist", Json{{"type", "transcode"}, {"filePath", video}}.dump(),
       Json::parse(R"({"type": "error", "error": "Missing filePath or playlistId"})")},
      {"empty path", Json{{"type", "transcode"}, {"filePath", ""}, {"playlistId", "p"}}.dump(),
       Json::parse(R"({"type": "error", "error": "Missing filePath or playlistId"})")},
      {"missing file", Json{{"type", "transcode"}, {"filePath", "/no/such.mov"}, {"playlistId", "p"}}.dump(),
       Json::parse(R"({"type": "error", "error": "Internal server error"})")},
      {"token absent", R"({"type": "get_auth_token"})",
       Json::parse(R"({"type": "auth_token", "token": null})")},
      {"unknown type", R"({"type": "dance"})", std::nullopt},
      {"no type", R"({"hello": 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.send(c.sent);
    if (c.reply) {
      auto reply = client.receive();
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, *c.reply);
    }
    // With a reply, this proves there was just one; without, it is the sole check of the case, and
    // it needs no waiting time.
    expect_nothing_before_pong(client);
  }
  // None of the refused transcode requests left a job behind: the two made at the start are still
  // all there is.
  EXPECT_EQ(queue_jobs().size(), 2u);

  // The client names the job itself. The reply carries that ID, and the HTTP lookup below finds
  // the job by it, so both channels work on the same jobs.
  client.send(Json{{"type", "transcode"}, {"filePath", video}, {"playlistId", "p"}, {"jobId", "job-mine"}});
  EXPECT_EQ(client.receive(),
            Json::parse(R"({"type": "job_created", "jobId": "job-mine", "status": "queued"})"));
  EXPECT_EQ(http_request(port(), "GET", "/job/job-mine").json()["fileName"], "c.mov");

  http_request(port(), "POST", "/auth/token", {}, R"({"token": "tok-1"})");
  client.send(R"({"type": "get_auth_token"})");
  EXPECT_EQ(client.receive(), Json::parse(R"({"type": "auth_token", "token": "tok-1"})"));
  // An empty token clears the stored one: tok-1 is gone and the answer is null, as it was before a
  // token was set.
  http_request(port(), "POST", "/auth/token", {}, R"({"token": ""})");
  client.send(R"({"type": "get_auth_token"})");
  EXPECT_EQ(client.receive(), Json::parse(R"({"type": "auth_token", "token": null})"));

  client.send(R"({"type": "get_queue"})");
  auto again = client.receive();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["jobs"].size(), 3u);
}

TEST_F(ApiTest, JobChangesReachEveryClientAndDeadClientsAreRemoved) {
  const std::string job = create_job(make_file("a.mov"));
  WsClient watcher(port()), canceller(port()), vanishing(port());
  // The opening queue message of each client is read here, so that its next receive gives the
  // progress message.
  for (auto* c : {&watcher, &canceller, &vanishing}) ASSERT_TRUE(c->receive());
  // Dropped before the cancel, so the broadcast meets a dead connection and must still reach the
  // other two.
  vanishing.drop();

  canceller.send(Json{{"type", "cancel"}, {"jobId", job}});
  const Json expected =
      Json::parse(R"({"type": "progress", "jobId": ")" + job +
                  R"(", "status": "cancelled", "progress": 0, "stage": "queued", "fps": null, "eta": null,)"
                  R"( "overallProgress": 0, "overallEta": null})");
  // The cancel has no reply of its own: sender and onlooker get the same message. Status changes
  // to cancelled while stage stays "queued", as the job had not started.
  EXPECT_EQ(watcher.receive(), expected);
  EXPECT_EQ(canceller.receive(), expected);

  // A second cancel and a cancel over HTTP of a cancelled job send nothing.
  canceller.send(Json{{"type", "cancel"}, {"jobId", job}});
  EXPECT_EQ(http_request(port(), "DELETE", "/job/" + job).status, 404);
  // The second cancel went over this same connection, so an answer to it would come before the
  // pong.
  expect_nothing_before_pong(canceller);
  // The watcher has sent no request whose answer could mark the end, so silence is judged by a 300
  // ms wait.
  EXPECT_FALSE(watcher.receive(milliseconds(300)));

  // Creating, retrying and clearing send nothing either.
  http_request(port(), "POST", "/job/" + job + "/retry");
  http_request(port(), "DELETE", "/queue/completed");
  EXPECT_FALSE(watcher.receive(milliseconds(300)));
}

TEST_F(ApiTest, HostileWebSocketClientsAreClosedWithoutHurtingOthers) {
  WsClient bystander(port());
  ASSERT_TRUE(bystander.receive());

  WsClient big(port());
  ASSERT_TRUE(big.receive());
  big.send(std::string(2 * 1024 * 1024, 'x'));
  // The close frame (1009, message too big) may be lost to the reset caused
  // by the unread rest of the message; the log tells why the server closed.
  const auto big_code = big.wait_closed();
  ASSERT_TRUE(big_code.has_value());
  EXPECT_TRUE(*big_code == 1009 || *big_code == -1) << *big_code;

  WsClient bad_text(port());
  ASSERT_TRUE(bad_text.receive());
  // The bytes FF and FE occur nowhere in valid UTF-8. They go out as a plain string because
  // dumping a Json that holds them would throw.
  bad_text.send(std::string("{\"type\": \"\xff\xfe\"}"));
  EXPECT_EQ(bad_text.wait_closed(), 1007);  // invalid UTF-8

  expect_nothing_before_pong(bystander);
  service->stop();
  // This is the firm evidence when the close code above came back as -1. The service is stopped
  // first, so the search covers its log up to the end.
  EXPECT_NE(service->output().find("exceeded the locally configured limit"), std::string::npos);
}

TEST_F(ApiTest, WebSocketUpgradePassesTheAccessChecks) {
  const std::string upgrade_head =
      "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  struct Case {
    std::string name, extra;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"web origin", host + "Origin: https://evil.example\r\n", "HTTP/1.1 403"},
      {"rebinding host", "Host: evil.example:" + std::to_string(port()) + "\r\n", "HTTP/1.1 403"},
      {"local origin", host + "Origin: http://localhost:3000\r\n", "HTTP/1.1 101"},
      {"desktop app", host, "HTTP/1.1 101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = raw_exchange(port(), upgrade_head + c.extra + "\r\n", milliseconds(500));
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
  }
  // Without upgrade headers the request fails as a handshake, with 400 rather than the 403 of an
  // access refusal.
  EXPECT_EQ(http_request(port(), "GET", "/ws").status, 400);
}

}  // namespace
}  // namespace vexmoor::testing
