// Job endpoints against the running service.
#include <regex>

#include <sqlite3.h>

#include "api/api_test_support.hpp"

namespace vexmoor::testing {
namespace {

using Json = nlohmann::ordered_json;

// Drives jobs through the HTTP endpoints: creating, listing, reading, cancelling, retrying and
// clearing them, then refused requests, and finally a killed and restarted service. Jobs are
// expected to stay queued between requests, which is what makes the statuses and counts
// predictable. Key lists are compared as vectors in the order the JSON was written, so moving a
// member in an answer fails as surely as dropping one. The restart test also reads the database
// directly to see what was stored.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Three ids pass through here. The first is cancelled, then retried, which replaces it with the
// third; the second is cancelled and cleared; only the third is left at the end.
TEST_F(ApiTest, JobLifecycleWithoutWorker) {
  const std::string video = make_file("clip.mov");
  auto created =
      post_json("/transcode", {{"file_path", video}, {"playlist_id", "pl"}, {"settings", {{"crf", 18}}}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(keys_of(created.json()), (std::vector<std::string>{"job_id", "status"}));
  const std::string first = created.json()["job_id"];
  // regex_match must cover the whole string, so exactly twelve lower-case hex digits have to
  // follow "job-".
  EXPECT_TRUE(std::regex_match(first, std::regex("job-[0-9a-f]{12}"))) << first;
  EXPECT_EQ(created.json()["status"], "queued");
  const std::string second = create_job(video);

  auto jobs = queue_jobs();
  // ASSERT stops the test here, because the indexing below needs both entries.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["jobId"], second);  // newest first
  EXPECT_EQ(keys_of(jobs[0]), (std::vector<std::string>{"jobId", "fileName", "fileSize", "status", "progress",
                                                        "stage", "preset", "eta", "error", "createdAt",
                                                        "overallProgress", "overallEta", "queuePosition"}));
  // The fraction may be missing, but if present it has exactly six digits: 2001-02-03T04:05:06 and
  // 2001-02-03T04:05:06.000007 both match, while a trailing zone does not.
  EXPECT_TRUE(std::regex_match(jobs[0]["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));

  auto detail = http_request(port(), "GET", "/job/" + first).json();
  // The detail holds the thirteen members of the listing plus filePath, fps, outputPath,
  // outputSize, completedAt and startTimecode.
  EXPECT_EQ(keys_of(detail),
            (std::vector<std::string>{"jobId", "fileName", "filePath", "fileSize", "status", "progress",
                                      "stage", "preset", "fps", "eta", "error", "outputPath", "outputSize",
                                      "createdAt", "completedAt", "overallProgress", "overallEta",
                                      "queuePosition", "startTimecode"}));
  EXPECT_EQ(detail["startTimecode"], nullptr);  // a video, not a sequence
  EXPECT_EQ(detail["fileName"], "clip.mov");
  EXPECT_EQ(detail["filePath"], video);
  EXPECT_EQ(detail["fileSize"], 11);
  // The request gave only crf, so the preset comes from the service and not from the job's own
  // settings.
  EXPECT_EQ(detail["preset"], "medium");
  EXPECT_TRUE(detail["completedAt"].is_null());

  EXPECT_EQ(http_request(port(), "DELETE", "/job/" + first).body, R"({"success":true})");
  // A second cancel gets the same 404 as an unknown id, although the job can still be read as
  // cancelled just below.
  auto again = http_request(port(), "DELETE", "/job/" + first);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["detail"], "Job not found or cannot be cancelled");
  EXPECT_EQ(http_request(port(), "GET", "/job/" + first).json()["status"], "cancelled");

  // The second job is still queued, and a queued job cannot be retried.
  auto not_retryable = http_request(port(), "POST", "/job/" + second + "/retry");
  EXPECT_EQ(not_retryable.status, 404);
  EXPECT_EQ(not_retryable.json()["detail"], "Job not found or cannot be retried");

  auto retried = http_request(port(), "POST", "/job/" + first + "/retry").json();
  EXPECT_EQ(retried["success"], true);
  const std::string third = retried["newJobId"];
  EXPECT_NE(third, first);
  // A retry does not reuse the old row: the job comes back under a new id and the old id is gone.
  EXPECT_EQ(http_request(port(), "GET", "/job/" + first).status, 404);
  EXPECT_EQ(http_request(port(), "GET", "/job/" + third).json()["status"], "queued");

  http_request(port(), "DELETE", "/job/" + second);
  // Clearing takes cancelled jobs too. The count is 1 and not 2 because the retry had already
  // removed the first job; the repeated call then finds nothing.
  EXPECT_EQ(http_request(port(), "DELETE", "/queue/completed").body, R"({"success":true,"cleared":1})");
  EXPECT_EQ(http_request(port(), "DELETE", "/queue/completed").body, R"({"success":true,"cleared":0})");
  ASSERT_EQ(queue_jobs().size(), 1u);
  EXPECT_EQ(queue_jobs()[0]["jobId"], third);
}

TEST_F(ApiTest, ErrorAnswers) {
  const std::string video = make_file("clip.mov");
  struct Case {
    std::string method, target, body;
    int status;
    Json detail;  // null: only the status is checked (validation lists)
  };
  // Bodies of the wrong shape get 422 with a list of problems. A crf of "high" passes that check,
  // since settings is an object, and is refused later with 500 and a plain message.
  const std::vector<Case> cases = {
      {"POST", "/transcode", Json{{"file_path", "/no/such.mov"}, {"playlist_id", "p"}}.dump(), 400,
       "File not found: /no/such.mov"},
      {"POST", "/transcode", Json{{"file_path", video}}.dump(), 422, nullptr},
      {"POST", "/transcode", Json{{"file_path", 5}, {"playlist_id", "p"}}.dump(), 422, nullptr},
      {"POST", "/transcode", Json{{"file_path", video}, {"playlist_id", "p"}, {"settings", "fast"}}.dump(),
       422, nullptr},
      {"POST", "/transcode", "not json", 422, nullptr},
      {"POST", "/transcode", "[1]", 422, nullptr},
      {"POST", "/transcode",
       Json{{"file_path", video}, {"playlist_id", "p"}, {"settings", {{"crf", "high"}}}}.dump(), 500,
       "Invalid crf: \"high\""},
      {"GET", "/job/job-000000000000", "", 404, "Job not found"},
      {"DELETE", "/job/job-000000000000", "", 404, "Job not found or cannot be cancelled"},
      {"POST", "/job/job-000000000000/retry", "", 404, "Job not found or cannot be retried"},
      {"PUT", "/queue", "", 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto result = http_request(port(), c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(result.status, c.status) << result.body;
    if (!c.detail.is_null()) {
      EXPECT_EQ(result.json()["detail"], c.detail);
    }
    if (c.status == 422) {
      EXPECT_TRUE(result.json()["detail"].is_array());
    }
  }
  // None of the refused requests may leave a job behind.
  EXPECT_TRUE(queue_jobs().empty());
}

TEST_F(ApiTest, QueuedJobsAndTheirSettingsSurviveARestart) {
  const std::string frames = make_file("shot/frame.0001.exr");
  const std::string video = make_file("clip.mov");
  auto sequence_job =
      post_json("/transcode",
                {{"file_path", frames}, {"playlist_id", "p"}, {"settings", {{"_is_image_sequence", true}}}})
          .json()["job_id"]
          .get<std::string>();
  const std::string cancelled = create_job(video);
  // Cancelled before the kill, so that the restart has one job it must not bring back.
  http_request(port(), "DELETE", "/job/" + cancelled);
  const std::string later = create_job(video);

  service->stop(SIGKILL);  // no orderly shut-down: committed rows must still be there
  // Starts on the same home folder, and so on the same jobs.db.
  start();
  auto jobs = queue_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["jobId"], later);
  EXPECT_EQ(jobs[1]["jobId"], sequence_job);
  EXPECT_EQ(http_request(port(), "GET", "/job/" + cancelled).status, 404);

  // The per-job settings are stored with the row and come back with it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home.path() / ".config/vexmoor/jobs.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT settings FROM jobs WHERE id = ?", -1, &stmt, nullptr);
  // SQLite counts bound parameters from 1 but result columns from 0. SQLITE_TRANSIENT makes it
  // copy the id.
  sqlite3_bind_text(stmt, 1, sequence_job.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // Compared as parsed JSON, so spacing in the stored text does not matter. The column text
  // belongs to the statement and must be read before the finalize below.
  EXPECT_EQ(Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))),
            Json::parse(R"({"_is_image_sequence": true})"));
  // The statement goes first, because sqlite3_close refuses with SQLITE_BUSY while one is still
  // open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
}  // namespace vexmoor::testing
