// The run order of queued jobs and the pause, through the running service:
// HTTP and WebSocket moves (taking every position alike), the queue message
// every client receives, a killed service that comes back with the same
// order, still paused, and cancel and retry while paused.
#include <csignal>
#include <map>
#include <optional>
#include <thread>

#include "api/api_test_support.hpp"
#include "support/checks.hpp"
#include "support/ws_client.hpp"

namespace vexmoor::testing {
namespace {

using Json = nlohmann::ordered_json;

class QueueOrderTest : public ApiTest {
 protected:
  // Job id to queuePosition, from GET /queue.
  std::map<std::string, Json> positions() {
    std::map<std::string, Json> seen;
    for (const auto& job : queue_jobs()) seen[job["jobId"].get<std::string>()] = job["queuePosition"];
    return seen;
  }
  HttpResult move(const std::string& id, const std::string& body) {
    return http_request(port(), "POST", "/job/" + id + "/move", {{"Content-Type", "application/json"}}, body);
  }
  // The next "queue" message, skipping others.
  static Json next_queue_message(WsClient& client) {
    for (int i = 0; i < 20; ++i) {
      auto message = client.receive();
      if (!message) break;
      if ((*message)["type"] == "queue") return *message;
    }
    ADD_FAILURE() << "no queue message";
    return {};
  }
};

TEST_F(QueueOrderTest, QueuedJobsMoveAndEveryClientSeesTheNewOrder) {
  // Paused first, so that the worker takes none of the jobs below.
  EXPECT_EQ(http_request(port(), "POST", "/queue/pause").body, R"({"success":true,"paused":true})");
  const std::string a = create_job(make_file("a.mov"));
  const std::string b = create_job(make_file("b.mov"));
  const std::string c = create_job(make_file("c.mov"));
  const std::string cancelled = create_job(make_file("d.mov"));
  http_request(port(), "DELETE", "/job/" + cancelled);
  EXPECT_EQ(positions(), (std::map<std::string, Json>{{a, 0}, {b, 1}, {c, 2}, {cancelled, nullptr}}));

  WsClient watcher(port());
  WsClient mover(port());
  ASSERT_TRUE(watcher.receive());
  ASSERT_TRUE(mover.receive());

  struct Case {
    std::string id, body;
    int status;
    Json answer;  // the whole answer, or for a 422 null
  };
  const std::vector<Case> cases = {
      {c, R"({"position": 0})", 200, Json::parse(R"({"success": true, "position": 0})")},
      {a, R"({"position": 100})", 200, Json::parse(R"({"success": true, "position": 2})")},
      {a, R"({"position": 1.0})", 200, Json::parse(R"({"success": true, "position": 1})")},
      {b, R"({"position": -1})", 422, nullptr},
      {b, R"({"position": 1.5})", 422, nullptr},
      {b, R"({"position": "1"})", 422, nullptr},
      {b, R"({"position": null})", 422, nullptr},
      {b, R"({})", 422, nullptr},
      {"job-000000000000", R"({"position": 0})", 404, Json::parse(R"({"detail": "Job not found"})")},
      {cancelled, R"({"position": 0})", 409, Json::parse(R"({"detail": "Only queued jobs can be moved"})")},
  };
  for (const auto& step : cases) {
    SCOPED_TRACE(step.id + " " + step.body);
    const auto answer = move(step.id, step.body);
    EXPECT_EQ(answer.status, step.status) << answer.body;
    if (step.status == 422) {
      EXPECT_TRUE(answer.json()["detail"].is_array()) << answer.body;
    } else {
      EXPECT_EQ(answer.json(), step.answer);
    }
    if (step.status == 200) {
      // Every client gets the queue again, in the listing's order (newest
      // first) with each job's new place.
      for (WsClient* client : {&watcher, &mover}) {
        const Json message = next_queue_message(*client);
        EXPECT_EQ(message["paused"], true);
        std::map<std::string, Json> sent;
        for (const auto& job : message["jobs"]) sent[job["jobId"].get<std::string>()] = job["queuePosition"];
        EXPECT_EQ(sent, positions());
      }
    }
  }
  EXPECT_EQ(positions(), (std::map<std::string, Json>{{c, 0}, {a, 1}, {b, 2}, {cancelled, nullptr}}));
  EXPECT_EQ(http_request(port(), "GET", "/job/" + b).json()["queuePosition"], 2);

  // The same over the WebSocket: a refusal answers the sender only.
  mover.send(Json{{"type", "move_job"}, {"jobId", b}, {"position", 0}});
  for (WsClient* client : {&watcher, &mover}) EXPECT_EQ(next_queue_message(*client)["jobs"].size(), 4u);
  EXPECT_EQ(positions(), (std::map<std::string, Json>{{b, 0}, {c, 1}, {a, 2}, {cancelled, nullptr}}));
  mover.send(Json{{"type", "move_job"}, {"jobId", cancelled}, {"position", 0}});
  EXPECT_EQ(mover.receive(), Json::parse(R"({"type": "error", "error": "Only queued jobs can be moved"})"));
  mover.send(Json{{"type", "move_job"}, {"jobId", b}, {"position", -2}});
  EXPECT_EQ(mover.receive(),
            Json::parse(R"({"type": "error", "error": "position must be a whole number of at least 0"})"));
  watcher.send(Json{{"type", "ping"}});
  EXPECT_EQ(watcher.receive(), Json::parse(R"({"type": "pong"})"));
}

TEST_F(QueueOrderTest, HttpAndWebSocketTakeEveryPositionAlike) {
  http_request(port(), "POST", "/queue/pause");
  std::vector<std::string> ids;
  for (const char* name : {"a.mov", "b.mov", "c.mov", "d.mov", "e.mov"})
    ids.push_back(create_job(make_file(name)));
  const std::string moved = ids[1];
  WsClient mover(port());
  ASSERT_TRUE(mover.receive());
  const auto place = [&] { return http_request(port(), "GET", "/job/" + moved).json()["queuePosition"]; };
  // Back to place 1 before each try; the queue message of that move is read.
  const auto reset = [&] {
    ASSERT_EQ(move(moved, R"({"position": 1})").status, 200);
    next_queue_message(mover);
  };

  struct Case {
    std::string position;      // JSON text; empty: no position at all
    std::optional<int> taken;  // the place the job takes, nothing when refused
  };
  const std::vector<Case> cases = {
      {"3", 3},
      {"3.0", 3},
      {"0", 0},
      {"-0", 0},
      {"-0.0", 0},
      {"99", 4},
      {"18446744073709551615", 4},
      {"18446744073709551616", 4},
      {"1e30", 4},
      {"-1", {}},
      {"-1.0", {}},
      {"1.5", {}},
      {"1e-3", {}},
      {R"("3")", {}},
      {"true", {}},
      {"null", {}},
      {"[3]", {}},
      {"{}", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("position " + c.position);
    const std::string member = c.position.empty() ? "" : R"("position": )" + c.position;
    reset();
    const auto answer = move(moved, "{" + member + "}");
    const bool http_moved = answer.status == 200;
    const Json http_place = place();
    if (http_moved) {
      EXPECT_EQ(answer.json()["position"], http_place);
      next_queue_message(mover);
    } else {
      EXPECT_EQ(answer.status, 422) << answer.body;
    }

    reset();
    mover.send(R"({"type": "move_job", "jobId": ")" + moved + "\"" + (member.empty() ? "" : ", " + member) +
               "}");
    const auto reply = mover.receive();
    ASSERT_TRUE(reply);
    const bool ws_moved = (*reply)["type"] == "queue";
    if (!ws_moved) {
      EXPECT_EQ(
          *reply,
          Json::parse(R"({"type": "error", "error": "position must be a whole number of at least 0"})"));
    }
    EXPECT_EQ(http_moved, c.taken.has_value());
    EXPECT_EQ(ws_moved, c.taken.has_value());
    EXPECT_EQ(http_place, c.taken.value_or(1));
    EXPECT_EQ(place(), c.taken.value_or(1));
  }
}

TEST_F(QueueOrderTest, OrderAndPauseSurviveAKillAndResumingStartsTheFirstJob) {
  http_request(port(), "POST", "/queue/pause");
  const std::string a = create_job(make_file("a.mov"));
  const std::string b = create_job(make_file("b.mov"));
  ASSERT_EQ(move(b, R"({"position": 0})").status, 200);

  service->stop(SIGKILL);
  start();
  const Json listing = http_request(port(), "GET", "/queue").json();
  EXPECT_EQ(listing["paused"], true);
  EXPECT_EQ(positions(), (std::map<std::string, Json>{{b, 0}, {a, 1}}));

  WsClient client(port());
  EXPECT_EQ((*client.receive())["paused"], true);
  EXPECT_EQ(http_request(port(), "POST", "/queue/resume").body, R"({"success":true,"paused":false})");
  EXPECT_EQ(next_queue_message(client)["paused"], false);
  // The worker takes the first job at once (and is held at its FFmpeg check).
  EXPECT_TRUE(poll_until(
      [&] {
        return positions() == std::map<std::string, Json>{{b, nullptr}, {a, 0}};
      },
      std::chrono::seconds(10)))
      << queue_jobs().dump();
  EXPECT_EQ(http_request(port(), "GET", "/queue").json()["paused"], false);
}

TEST_F(QueueOrderTest, CancelAndRetryWhilePausedKeepTheLineAndStartNothing) {
  http_request(port(), "POST", "/queue/pause");
  const std::string a = create_job(make_file("a.mov"));
  const std::string b = create_job(make_file("b.mov"));
  const std::string c = create_job(make_file("c.mov"));
  EXPECT_EQ(http_request(port(), "DELETE", "/job/" + a).status, 200);
  EXPECT_EQ(positions(), (std::map<std::string, Json>{{a, nullptr}, {b, 0}, {c, 1}}));
  const auto retried = http_request(port(), "POST", "/job/" + a + "/retry");
  ASSERT_EQ(retried.status, 200) << retried.body;
  const std::string again = retried.json()["newJobId"].get<std::string>();
  // The retry replaces the cancelled job at the end of the line; moving it
  // ahead works as for any job.
  EXPECT_EQ(positions(), (std::map<std::string, Json>{{b, 0}, {c, 1}, {again, 2}}));
  ASSERT_EQ(move(again, R"({"position": 0})").status, 200);
  EXPECT_EQ(positions(), (std::map<std::string, Json>{{again, 0}, {b, 1}, {c, 2}}));

  // Still paused: a second later the worker has taken nothing.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const auto& job : queue_jobs()) EXPECT_EQ(job["status"], "queued") << job.dump();
  EXPECT_EQ(positions(), (std::map<std::string, Json>{{again, 0}, {b, 1}, {c, 2}}));

  http_request(port(), "POST", "/queue/resume");
  EXPECT_TRUE(poll_until(
      [&] {
        return positions() == std::map<std::string, Json>{{again, nullptr}, {b, 0}, {c, 1}};
      },
      std::chrono::seconds(10)))
      << queue_jobs().dump();
}

}  // namespace
}  // namespace vexmoor::testing
