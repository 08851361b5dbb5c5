// Form uploads against the running service: streamed to disk, and nothing
// left behind by a failed request.
#include <regex>
#include <thread>

#include <sqlite3.h>

#include "api/api_test_support.hpp"
#include "support/ws_client.hpp"

namespace vexmoor::testing {
namespace {

using Json = nlohmann::ordered_json;
// Each delimiter in the body puts two more dashes in front of this text, and the last one also
// ends in two.
const std::string BOUNDARY = "----vexmoor-test-boundary";

struct Part {
  std::string name;
  // Without a value the part is a plain field. With one, even an empty one, it is sent as a file
  // part with its own content type.
  std::optional<std::string> filename;
  std::string data;
};

// Builds the form text by hand and escapes nothing, so tests can send raw bytes in names and leave
// out the final boundary, which marks the form as complete.
std::string form_body(const std::vector<Part>& parts, bool closed = true) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: video/quicktime";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  if (closed) body += "--" + BOUNDARY + "--\r\n";
  return body;
}

// Must stay below BOUNDARY: both are built at start-up in the order they are written, so placed
// above it this would read a string not yet constructed.
const Headers FORM = {{"Content-Type", "multipart/form-data; boundary=" + BOUNDARY}};

// The error code overload does not throw when the folder cannot be opened, so a missing folder
// counts as an empty one.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) files.push_back(entry.path());
  return files;
}

// Follows an upload from the form to the disk and into the job, comparing the content byte for
// byte.
TEST_F(ApiTest, UploadedFileIsSavedUnderARandomNameAndQueued) {
  std::string bytes;
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so the data
  // holds NUL, CR and LF, which a text-minded parser could damage.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 % 256);  // binary, > several chunks
  auto result = http_request(port(), "POST", "/upload", FORM,
                             form_body({{"playlist_id", {}, "pl"},
                                        {"project_id", {}, "proj"},
                                        {"settings", {}, R"({"crf": 30})"},
                                        {"file", "holiday clip.MOV", bytes}}));
  ASSERT_EQ(result.status, 200) << result.body;
  const std::string job_id = result.json()["job_id"];
  auto saved = files_in(uploads());
  ASSERT_EQ(saved.size(), 1u);
  // Only the extension of the client's name survives, in its original case; "holiday clip" must
  // not appear.
  EXPECT_TRUE(std::regex_match(saved[0].filename().string(), std::regex("[0-9a-f]{16}_[0-9a-f]{32}\\.MOV")));
  EXPECT_EQ(read_file(saved[0]), bytes);
  auto detail = http_request(port(), "GET", "/job/" + job_id).json();
  EXPECT_EQ(detail["filePath"], saved[0].string());
  EXPECT_EQ(detail["fileSize"], bytes.size());
}

// Each row is one form with the expected status and what may remain in the upload folder. The rows
// share one service, so the jobs add up over the whole loop.
TEST_F(ApiTest, UploadModesAndRefusals) {
  const std::string local = make_file("local.mov");
  struct Case {
    std::string name;
    std::vector<Part> parts;
    int status;
    // Left empty where the row does not check the text of the answer.
    std::string detail;
    std::string saved_name_pattern;  // empty: nothing may stay in the upload folder
  };
  // In the first row the file part arrives before the path, yet the path still wins and the
  // uploaded bytes must be gone. An empty path or an empty file name counts as not given. Settings
  // that parse to something other than an object are refused, while text that does not parse at
  // all is let through.
  const std::vector<Case> cases = {
      {"path wins over file",
       {{"playlist_id", {}, "p"}, {"file", "a.mov", "xx"}, {"file_path", {}, local}},
       200,
       "",
       ""},
      {"missing path",
       {{"playlist_id", {}, "p"}, {"file_path", {}, "/no/such.mov"}},
       400,
       "File not found: /no/such.mov",
       ""},
      {"neither",
       {{"playlist_id", {}, "p"}},
       400,
       "Either 'file' (upload) or 'file_path' (local path) must be provided",
       ""},
      {"empty path, empty file name",
       {{"playlist_id", {}, "p"}, {"file_path", {}, ""}, {"file", "", "xx"}},
       400,
       "Either 'file' (upload) or 'file_path' (local path) must be provided",
       ""},
      {"settings not an object",
       {{"playlist_id", {}, "p"}, {"settings", {}, "[1]"}, {"file", "a.mov", "xx"}},
       400,
       "settings must be a JSON object",
       ""},
      {"no playlist", {{"file", "a.mov", "xx"}}, 422, "", ""},
      {"bad settings text is only a warning",
       {{"playlist_id", {}, "p"}, {"settings", {}, "{oops"}, {"file", "a", "x"}},
       200,
       "",
       "[0-9a-f]{16}_[0-9a-f]{32}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = http_request(port(), "POST", "/upload", FORM, form_body(c.parts));
    EXPECT_EQ(result.status, c.status) << result.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(result.json()["detail"], c.detail);
    }
    auto saved = files_in(uploads());
    if (c.saved_name_pattern.empty()) {
      EXPECT_TRUE(saved.empty());
    } else {
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_TRUE(std::regex_match(saved[0].filename().string(), std::regex(c.saved_name_pattern)));
      // Empties the folder again, because each row expects to find its own file or none.
      std::filesystem::remove(saved[0]);
    }
  }
  // Two rows answer 200, the one where the path wins and the one with unreadable settings, so
  // exactly two jobs exist.
  EXPECT_EQ(queue_jobs().size(), 2u);
}

// Three ways to fail in the middle of a request, followed by a shared check that no file and no
// job remains and that the service still answers.
TEST_F(ApiTest, BrokenUploadsLeaveNoFileAndNoJob) {
  const std::string big(3 * 1024 * 1024, 'v');
  // Truncated: the closing boundary never comes.
  auto truncated = http_request(port(), "POST", "/upload", FORM,
                                form_body({{"playlist_id", {}, "p"}, {"file", "a.mov", big}}, false));
  EXPECT_EQ(truncated.status, 400);
  // Garbage instead of a form.
  auto garbage = http_request(port(), "POST", "/upload", FORM, "this is not a form");
  EXPECT_EQ(garbage.status, 400);
  // The client goes away in the middle of the file.
  const std::string body = form_body({{"playlist_id", {}, "p"}, {"file", "a.mov", big}});
  // Content-Length announces the whole body but only half of it is sent, so the server is still
  // waiting for file data when the connection ends.
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                           "\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  raw_exchange(port(), head + body.substr(0, body.size() / 2), std::chrono::milliseconds(300));

  // There is no answer to wait for after a lost connection, so the folder is polled: 100 rounds of
  // 50 ms, about five seconds at most.
  for (int i = 0; i < 100 && !files_in(uploads()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(files_in(uploads()).empty());
  EXPECT_TRUE(queue_jobs().empty());
  EXPECT_EQ(http_request(port(), "GET", "/").status, 200);
}

TEST_F(ApiTest, UploadDebugListsFormKeys) {
  auto ok = http_request(port(), "POST", "/upload-debug", FORM,
                         form_body({{"playlist_id", {}, "p"}, {"file", "a.mov", "xx"}, {"zeta", {}, "z"}}));
  EXPECT_EQ(ok.status, 200);
  // The keys come back in form order, and the file part is listed by its field name like any
  // other.
  EXPECT_EQ(ok.json(), Json::parse(R"({"status": "ok", "content_type": "multipart/form-data; boundary=)" +
                                   BOUNDARY + R"(", "form_keys": ["playlist_id", "file", "zeta"]})"));
  auto bad = http_request(port(), "POST", "/upload-debug", {{"Content-Type", "text/plain"}}, "hello");
  // A body that is no form still answers 200; the failure shows only in the status field.
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.json()["status"], "error");
  EXPECT_EQ(bad.json()["content_type"], "text/plain");
}

// Bytes that are not UTF-8 in a target, a form or a stored row: they come out
// as U+FFFD and never break the log, a connection or a later client.
TEST_F(ApiTest, BytesThatAreNotUtf8NeverBreakTheService) {
  // The three UTF-8 bytes of U+FFFD. The checks below expect one of these for each bad byte.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  // Sent over a raw connection so that the two bytes reach the server unencoded; the next request
  // sends the same bytes percent-encoded.
  const std::string raw =
      raw_exchange(port(), "GET /\xff\xfe HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_NE(raw.find("404"), std::string::npos) << raw;
  EXPECT_EQ(http_request(port(), "GET", "/job/%ff%fe").status, 404);
  // The log travels inside a JSON answer, which must be valid UTF-8, so a raw byte kept in the log
  // would show up here.
  const HttpResult logs = http_request(port(), "GET", "/logs?lines=50");
  ASSERT_EQ(logs.json()["status"], "ok") << logs.body;
  EXPECT_NE(logs.body.find("GET /" + replacement + replacement), std::string::npos) << "logged as U+FFFD";

  // A file name and a field name of raw bytes.
  const HttpResult uploaded = http_request(
      port(), "POST", "/upload", FORM,
      form_body({{"playlist_id", {}, "p\xff"}, {"file", std::string("clip\xfe.\xffmov"), "bytes"}}));
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const Json queued = queue_jobs();
  ASSERT_EQ(queued.size(), 1u);
  const Json detail = http_request(port(), "GET", "/job/" + queued[0]["jobId"].get<std::string>()).json();
  // The extension is taken over from the client's name, which is how its bad byte gets into the
  // stored path.
  EXPECT_EQ(std::filesystem::path(detail["filePath"].get<std::string>()).extension(),
            "." + replacement + "mov");
  const HttpResult debug =
      http_request(port(), "POST", "/upload-debug", FORM, form_body({{"na\xffme", {}, "v"}}));
  ASSERT_EQ(debug.status, 200) << debug.body;
  EXPECT_EQ(debug.json()["form_keys"], Json::array({"na" + replacement + "me"}));

  // A stored row whose path holds raw bytes (a Linux name, or a row of an
  // older version) still reaches every new WebSocket client.
  const std::string id = create_job(make_file("clip.mov"));
  // The service is shut down before the row is edited and started again afterwards, so the new
  // instance has to load the bad bytes from the database.
  service.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home.path() / ".config" / "vexmoor" / "jobs.db").c_str(), &db), SQLITE_OK);
  // Casting a blob to TEXT keeps its bytes unchecked, which puts a lone FF byte into both columns.
  const std::string update =
      "UPDATE jobs SET file_path = CAST(X'2f746d702fff2e6d6f76' AS TEXT), "
      "file_name = CAST(X'ff2e6d6f76' AS TEXT) WHERE id = '" +
      id + "'";
  EXPECT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  start();
  EXPECT_EQ(http_request(port(), "GET", "/job/" + id).json()["filePath"], "/tmp/" + replacement + ".mov");
  // The second client shows that sending the row to the first one did not break the channel.
  for (int client = 0; client < 2; ++client) {
    WsClient ws(port());
    const auto message = ws.receive();
    ASSERT_TRUE(message.has_value()) << "client " << client;
    EXPECT_EQ((*message)["type"], "queue");
    bool found = false;
    for (const auto& job : (*message)["jobs"]) {
      // Searched by id because the job uploaded earlier in this test may be in the list too.
      if (job["jobId"] == id) {
        found = true;
        EXPECT_EQ(job["fileName"], replacement + ".mov");
      }
    }
    EXPECT_TRUE(found);
  }
}

// Only the fields a route reads are kept: a form of many large fields costs
// no memory, and the names alone reach /upload-debug.
TEST_F(ApiTest, UnreadFormFieldsAreDropped) {
  std::vector<Part> parts = {{"playlist_id", {}, "p"}, {"file_path", {}, make_file("clip.mov")}};
  const std::string filler(1000 * 1000, 'x');
  // Together with the two fields above this makes 1000 parts. The first 200 extras carry 1 MB
  // each, the other 798 a single byte.
  for (int i = 0; i < 998; ++i) parts.push_back({"extra" + std::to_string(i), {}, i < 200 ? filler : "x"});
  // A peak never falls, so memory that was taken and freed again during the upload still shows in
  // the difference.
  const std::size_t before = service->peak_memory_bytes();
  // A reading of zero would make the comparison below meaningless.
  ASSERT_GT(before, 0u);
  const HttpResult answer = http_request(port(), "POST", "/upload", FORM, form_body(parts));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // 200 MB of unread fields passed through; the service hardly grew (it held
  // every field before).
  const std::size_t after = service->peak_memory_bytes();
  // The limit is about half of the 200 MB sent, so keeping all the fields would exceed it.
  EXPECT_LT(after - before, 100u * 1024 * 1024) << "peak before " << before << ", after " << after;
  const HttpResult debug = http_request(port(), "POST", "/upload-debug", FORM, form_body(parts));
  ASSERT_EQ(debug.status, 200);
  // The names of all 1000 fields are listed, 2 plus 998, although most of their values are never
  // read.
  EXPECT_EQ(debug.json()["form_keys"].size(), 1000u);
}

}  // namespace
}  // namespace vexmoor::testing
