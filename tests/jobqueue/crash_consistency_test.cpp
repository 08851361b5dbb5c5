// The real service killed outright (SIGKILL) at many moments while clients
// use it, and started again on the same home folder each time. After every
// kill: it starts, its database passes SQLite's integrity check, no job a
// client was told about is lost or changed, reloaded queued jobs run to the
// end with their own settings, and no file of a form that got no answer
// stays in the upload folder.
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "jobqueue/job_worker_fixture.hpp"
#include "support/checks.hpp"

namespace vexmoor::testing {
namespace {

// Some of the states waited for below pass quickly: look often.
constexpr std::chrono::milliseconds CLOSELY{10};
constexpr const char* BOUNDARY = "crash-consistency-boundary";

// What the clients are doing when the service dies.
enum class Moment {
  scheduled,     // mixed traffic, killed after a pseudo-random delay
  after_answer,  // right after an answer reached the client
  transcoding,   // a job's FFmpeg runs
  uploading,     // storage holds a job's PUT unanswered
  mid_form,      // a form's file is half received
};

struct KillSeries {
  const char* name;
  Moment moment;
  int points;
  unsigned seed;  // of the delay schedule
};

void PrintTo(const KillSeries& series, std::ostream* out) {
  *out << series.name;
}

// A request to a service that may be dying: nothing when no answer came.
std::optional<HttpResult> try_request(int port, const std::string& method, const std::string& target,
                                      const Headers& headers = {}, const std::string& body = "") {
  try {
    return http_request(port, method, target, headers, body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Quality settings that differ from job to job and from the defaults, and
// that scale the 320x240 clips down so the output shows they were used.
Json settings_for(int n) {
  static const char* const presets[] = {"ultrafast", "superfast", "veryfast"};
  return {{"preset", presets[n % 3]},
          {"crf", 20 + n % 17},
          {"maxWidth", 128 + 16 * (n % 7)},
          {"maxHeight", 96 + 8 * (n % 5)}};
}

std::string form_body(const Json& settings, const std::string& file_bytes) {
  std::string body;
  const auto field = [&](const std::string& name, const std::string& value) {
    body += std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  };
  field("playlist_id", "playlist-1");
  field("settings", settings.dump());
  body += std::string("--") + BOUNDARY +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.mp4\"\r\n"
          "Content-Type: video/mp4\r\n\r\n";
  body += file_bytes;
  body += std::string("\r\n--") + BOUNDARY + "--\r\n";
  return body;
}

// Sends POST /upload over a raw connection in pieces of `piece` bytes with
// `pause` between them, stopping after `limit` bytes of body; then reads
// until the connection ends. `sent` is raised once the bytes are out. The
// job id when the service answered 200.
std::optional<std::string> send_form(int port, const std::string& body, std::size_t piece,
                                     std::chrono::milliseconds pause, std::size_t limit,
                                     std::atomic<bool>* sent = nullptr) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return std::nullopt;
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(head), ec);
  const std::size_t end = std::min(limit, body.size());
  for (std::size_t at = 0; !ec && at < end; at += piece) {
    if (at > 0) std::this_thread::sleep_for(pause);
    asio::write(socket, asio::buffer(body.data() + at, std::min(piece, end - at)), ec);
  }
  if (sent != nullptr) *sent = true;
  if (ec) return std::nullopt;
  std::string answer;
  char chunk[4096];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    answer.append(chunk, n);
    if (ec) break;
  }
  const auto split = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || split == std::string::npos) return std::nullopt;
  try {
    return Json::parse(answer.substr(split + 4))["job_id"].get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A stored row, columns as text ("NULL" for none).
struct Row {
  std::string status, file_path, quality, media_id, error;
};

// Every row of the jobs table, and the integrity check's verdict, read
// through a read-only connection.
struct DbState {
  std::string integrity;
  std::map<std::string, Row> rows;
};

DbState read_db(const fs::path& path) {
  DbState state;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.integrity = std::string("cannot open: ") + (db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return state;
  }
  sqlite3_busy_timeout(db, 5000);
  const auto each_row = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& take) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      state.integrity += std::string(" [") + sql + ": " + sqlite3_errmsg(db) + "]";
      return;
    }
    int rc = 0;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) take(statement);
    if (rc != SQLITE_DONE) state.integrity += std::string(" [") + sql + ": " + sqlite3_errmsg(db) + "]";
    sqlite3_finalize(statement);
  };
  const auto text = [](sqlite3_stmt* statement, int column) {
    const auto* value = sqlite3_column_text(statement, column);
    return value ? std::string(reinterpret_cast<const char*>(value)) : std::string("NULL");
  };
  std::string verdict;
  each_row("PRAGMA integrity_check",
           [&](sqlite3_stmt* s) { verdict += (verdict.empty() ? "" : "; ") + text(s, 0); });
  state.integrity = verdict + state.integrity;
  each_row(
      "SELECT id, status, file_path, preset || '|' || crf || '|' || max_width || '|' || max_height, "
      "media_id, error FROM jobs",
      [&](sqlite3_stmt* s) {
        state.rows[text(s, 0)] = Row{text(s, 1), text(s, 2), text(s, 3), text(s, 4), text(s, 5)};
      });
  sqlite3_close(db);
  return state;
}

// The quality columns a job made with `settings` holds, in the form read_db gives.
std::string quality_of(const Json& settings) {
  return fmt::format("{}|{}|{}|{}", settings["preset"].get<std::string>(), settings["crf"].get<int>(),
                     settings["maxWidth"].get<int>(), settings["maxHeight"].get<int>());
}

bool unfinished(const std::string& status) {
  return status == "queued" || status == "transcoding" || status == "uploading";
}

// What the clients were told: job ids answered, with the settings they were
// made with, and cancels answered. Filled from the traffic thread too.
struct Ledger {
  void add(const std::string& id, const Json& settings) {
    std::lock_guard lock(mutex);
    answered[id] = settings;
  }
  void cancel(const std::string& id) {
    std::lock_guard lock(mutex);
    cancelled.insert(id);
  }
  std::optional<Json> settings_of(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = answered.find(id);
    return it == answered.end() ? std::nullopt : std::optional<Json>(it->second);
  }

  std::mutex mutex;
  std::map<std::string, Json> answered;
  std::set<std::string> cancelled;
};

class CrashConsistencyTest : public JobWorkerTest, public ::testing::WithParamInterface<KillSeries> {
 protected:
  fs::path db_path() const { return home.path() / ".config" / "vexmoor" / "jobs.db"; }
  fs::path upload_folder() const { return home.path() / "vexmoor_uploads"; }
  int port() const { return service->port(); }

  void restart() {
    ServiceProcess::Options options;
    options.env = {{"FFMPEG_PATH", SYSTEM_FFMPEG},
                   {"FFPROBE_PATH", SYSTEM_FFPROBE},
                   {"API_URL", peer().api_url()},
                   {"AUTH_TOKEN", peer().token()},
                   {"TMPDIR", home.path().string()}};
    service = std::make_unique<ServiceProcess>(home.path(), options);
    const auto root = try_request(port(), "GET", "/");
    ASSERT_TRUE(root && root->status == 200) << service->output();
    ws = std::make_unique<WsClient>(port());
    const auto first = ws->receive();
    ASSERT_TRUE(first && (*first)["type"] == "queue");
  }

  std::optional<std::string> submit_job(const fs::path& file, const Json& settings) {
    const Json body = {{"file_path", file.string()}, {"playlist_id", "playlist-1"}, {"settings", settings}};
    const auto answer =
        try_request(port(), "POST", "/transcode", {{"Content-Type", "application/json"}}, body.dump());
    if (!answer || answer->status != 200) return std::nullopt;
    const std::string id = answer->json()["job_id"].get<std::string>();
    ledger.add(id, settings);
    return id;
  }

  std::optional<std::string> upload_form(const Json& settings, std::size_t piece,
                                         std::chrono::milliseconds pause) {
    auto id = send_form(port(), form_body(settings, clip_bytes), piece, pause, SIZE_MAX);
    if (id) ledger.add(*id, settings);
    return id;
  }

  bool cancel(const std::string& id) {
    const auto answer = try_request(port(), "DELETE", "/job/" + id);
    if (!answer || answer->status != 200) return false;
    ledger.cancel(id);
    return true;
  }

  // Retries the first failed job the queue lists; false once the service is gone.
  bool retry_failed() {
    const auto listing = try_request(port(), "GET", "/queue");
    if (!listing) return false;
    const auto jobs = listing->json()["jobs"];
    for (const auto& entry : jobs) {
      if (entry["status"] != "error") continue;
      const std::string old_id = entry["jobId"].get<std::string>();
      const auto answer = try_request(port(), "POST", "/job/" + old_id + "/retry");
      if (!answer) return false;
      EXPECT_EQ(answer->status, 200) << answer->body;
      // A job whose creation was never answered has no known settings.
      const auto settings = ledger.settings_of(old_id);
      if (answer->status == 200 && settings)
        ledger.add(answer->json()["newJobId"].get<std::string>(), *settings);
      break;
    }
    return true;
  }

  // Mixed traffic until `stop` or until the service is gone.
  void traffic(const std::atomic<bool>& stop) {
    if (!submit_job(short_clip, settings_for(next_settings++))) return;
    if (!upload_form(settings_for(next_settings++), 4 * 1024, std::chrono::milliseconds(20))) return;
    const auto doomed = submit_job(short_clip, settings_for(next_settings++));
    if (!doomed || !cancel(*doomed)) return;
    if (!retry_failed()) return;
    while (!stop && try_request(port(), "GET", "/queue"))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Drives the service to one kill point of the series and kills it there.
  void run_to_kill(Moment moment, int point) {
    switch (moment) {
      case Moment::scheduled: {
        // 0 to 2 s, spread the same way on every run.
        const auto delay = std::chrono::milliseconds(schedule() % 2001);
        std::atomic<bool> stop{false};
        std::thread clients([&] { traffic(stop); });
        std::this_thread::sleep_for(delay);
        kill_service();
        stop = true;
        clients.join();
        break;
      }
      case Moment::after_answer: {
        bool answered = false;
        switch (point % 4) {
          case 0:
            answered = submit_job(short_clip, settings_for(next_settings++)).has_value();
            break;
          case 1:
            answered =
                upload_form(settings_for(next_settings++), 1 << 20, std::chrono::milliseconds(0)).has_value();
            break;
          case 2: {
            const auto id = submit_job(short_clip, settings_for(next_settings++));
            const auto second = submit_job(short_clip, settings_for(next_settings++));
            answered = id && second && cancel(*second);
            break;
          }
          default:
            answered = retry_failed() && submit_job(short_clip, settings_for(next_settings++)).has_value();
        }
        ASSERT_TRUE(answered) << service->output();
        kill_service();
        break;
      }
      case Moment::transcoding: {
        const auto id = submit_job(long_clip, settings_for(next_settings++));
        ASSERT_TRUE(id);
        ASSERT_TRUE(poll_until(
            [&] {
              const auto answer = try_request(port(), "GET", "/job/" + *id);
              return answer && answer->json()["status"] == "transcoding" &&
                     (point % 2 == 0 || answer->json()["progress"].get<int>() > 0);
            },
            std::chrono::seconds(60), CLOSELY))
            << "never transcoding: " << job(*id).dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(schedule() % 300));
        kill_service();
        break;
      }
      case Moment::uploading: {
        peer().clear_requests();
        // The stall lands on the first, second or third PUT of the job.
        for (int i = 0; i < point % 3; ++i) peer().add_fault_any(MediaPeer::Fault::delayed(10));
        peer().add_fault_any(MediaPeer::Fault::stalled());
        const auto id = submit_job(short_clip, settings_for(next_settings++));
        ASSERT_TRUE(id);
        ASSERT_TRUE(poll_until(
            [&] {
              const auto requests = peer().proxy_requests();
              return std::any_of(requests.begin(), requests.end(),
                                 [](const MediaPeer::ProxyRequest& r) { return r.fault == "stall"; });
            },
            std::chrono::seconds(60), CLOSELY))
            << "storage never held a PUT: " << job(*id).dump();
        EXPECT_EQ(job(*id)["status"], "uploading");
        kill_service();
        peer().clear_faults();
        break;
      }
      case Moment::mid_form: {
        // A 3 MiB file, cut at a different place each time; past 1 MiB some
        // of it is already on disk.
        static const std::size_t cuts[] = {0, 300 * 1024, 1536 * 1024, 2600 * 1024, 3 * 1024 * 1024 - 1};
        std::string payload(3 * 1024 * 1024, '\0');
        std::minstd_rand bytes(static_cast<unsigned>(point) + 1);
        for (auto& c : payload) c = static_cast<char>(bytes());
        const std::string body = form_body(settings_for(next_settings++), payload);
        const std::size_t cut = cuts[point % std::size(cuts)];
        const std::size_t limit = body.size() - payload.size() - std::strlen(BOUNDARY) - 8 + cut;
        const auto before = files_in(upload_folder());
        std::atomic<bool> sent{false};
        std::optional<std::string> answered;
        std::thread sender([&] {
          answered = send_form(port(), body, 64 * 1024, std::chrono::milliseconds(2), limit, &sent);
        });
        const bool on_disk = poll_until(
            [&] {
              if (!sent) return false;
              for (const auto& file : files_in(upload_folder())) {
                std::error_code ec;
                if (!before.contains(file) && (cut < 1100 * 1024 || fs::file_size(file, ec) > 0)) return true;
              }
              return false;
            },
            std::chrono::seconds(20), CLOSELY);
        kill_service();
        sender.join();
        EXPECT_TRUE(on_disk) << "the partial file never showed";
        EXPECT_FALSE(answered) << "a cut form was answered";
        break;
      }
    }
  }

  void kill_service() {
    EXPECT_EQ(service->stop(SIGKILL), -SIGKILL) << "the service ended before the kill:\n"
                                                << service->output();
    ++kill_points;
  }

  static std::set<fs::path> files_in(const fs::path& folder) {
    std::set<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      files.insert(it->path());
    }
    return files;
  }

  // Checks the database left by the kill; gives its rows.
  std::map<std::string, Row> check_after_kill(int point) {
    EXPECT_TRUE(ws->wait_closed().has_value()) << "the WebSocket client never saw the connection end";
    ws.reset();
    const DbState state = read_db(db_path());
    EXPECT_EQ(state.integrity, "ok") << "after kill point " << point;
    std::lock_guard lock(ledger.mutex);
    for (const auto& [id, settings] : ledger.answered) {
      auto row = state.rows.find(id);
      if (row == state.rows.end()) {
        ADD_FAILURE() << "job " << id << " was answered but is not stored (kill point " << point << ")";
        continue;
      }
      EXPECT_EQ(row->second.quality, quality_of(settings)) << id;
      if (ledger.cancelled.contains(id)) {
        EXPECT_EQ(row->second.status, "cancelled") << id;
      }
    }
    static const std::set<std::string> legal{"queued",   "transcoding", "uploading",
                                             "complete", "error",       "cancelled"};
    for (const auto& [id, row] : state.rows)
      EXPECT_TRUE(legal.contains(row.status)) << id << ": " << row.status;
    return state.rows;
  }

  // After the restart: the jobs as the reload rule says, the upload folder
  // swept of everything no row names, then every reloaded queued job run.
  void check_after_restart(const std::map<std::string, Row>& at_kill) {
    std::vector<std::string> queued;
    for (const auto& [id, row] : at_kill) {
      const auto answer = try_request(port(), "GET", "/job/" + id);
      ASSERT_TRUE(answer);
      if (!unfinished(row.status)) {
        // Finished rows stay stored but are not shown again.
        EXPECT_EQ(answer->status, 404) << id << " was " << row.status;
        continue;
      }
      ASSERT_EQ(answer->status, 200) << id << " was " << row.status;
      const Json shown = answer->json();
      EXPECT_EQ(shown["filePath"], row.file_path);
      EXPECT_EQ(shown["preset"], row.quality.substr(0, row.quality.find('|')));
      if (row.status == "queued") {
        queued.push_back(id);
      } else {
        EXPECT_EQ(shown["status"], "error") << shown.dump();
        EXPECT_EQ(shown["error"], INTERRUPTED) << shown.dump();
      }
    }

    std::vector<fs::path> unnamed;
    const bool swept = poll_until(
        [&] {
          const auto rows = read_db(db_path()).rows;
          std::set<std::string> named;
          for (const auto& [id, row] : rows) named.insert(row.file_path);
          unnamed.clear();
          for (const auto& file : files_in(upload_folder())) {
            if (!named.contains(file.string())) unnamed.push_back(file);
          }
          return unnamed.empty();
        },
        std::chrono::seconds(15), CLOSELY);
    EXPECT_TRUE(swept) << "left in the upload folder: " << (unnamed.empty() ? "" : unnamed.front().string());

    for (const auto& id : queued) {
      std::string status;
      ASSERT_TRUE(poll_until(
          [&] {
            status = job(id)["status"].get<std::string>();
            return !unfinished(status);
          },
          std::chrono::seconds(60), CLOSELY))
          << id << " never finished: " << job(id).dump();
      ASSERT_EQ(status, "complete") << job(id).dump() << "\n" << service->output();
      const Row after = read_db(db_path()).rows.at(id);
      EXPECT_EQ(after.quality, at_kill.at(id).quality) << id;
      // The movie that went out was made with those settings.
      const auto limit = [&](int index) {
        std::string rest = after.quality;
        for (int i = 0; i < index; ++i) rest = rest.substr(rest.find('|') + 1);
        return std::stoll(rest.substr(0, rest.find('|')));
      };
      bool found = false;
      for (const auto& asset : assets_of(after.media_id)) {
        if (asset.category != "TRANSCODED") continue;
        found = true;
        EXPECT_TRUE(asset.confirmed);
        ASSERT_TRUE(asset.width && asset.height) << id;
        EXPECT_LE(*asset.width, limit(2)) << id << " " << after.quality;
        EXPECT_LE(*asset.height, limit(3)) << id << " " << after.quality;
      }
      EXPECT_TRUE(found) << "no movie uploaded for " << id;
    }
  }

  std::uint32_t schedule() { return static_cast<std::uint32_t>(delays()); }

  Ledger ledger;
  fs::path short_clip, long_clip;
  std::string clip_bytes;
  int next_settings = 0;
  int kill_points = 0;
  std::minstd_rand delays{20250611};
};

TEST_P(CrashConsistencyTest, KilledServiceKeepsItsJobsAndFolders) {
  const KillSeries& series = GetParam();
  short_clip = clip("short.mp4");
  long_clip = clip("long.mp4", "640x480", 10);
  clip_bytes = read_file(short_clip);
  // Each series has a fixed delay schedule of its own.
  delays.seed(20250611 + series.seed);

  ASSERT_NO_FATAL_FAILURE(restart());
  for (int point = 0; point < series.points && !HasFatalFailure(); ++point) {
    SCOPED_TRACE("kill point " + std::to_string(point));
    run_to_kill(series.moment, point);
    if (HasFatalFailure()) break;
    const auto at_kill = check_after_kill(point);
    ASSERT_NO_FATAL_FAILURE(restart());
    check_after_restart(at_kill);
  }
  RecordProperty("kill_points", kill_points);
  std::cout << "[ crash    ] " << series.name << ": " << kill_points << " kill points, "
            << ledger.answered.size() << " jobs answered" << std::endl;
  EXPECT_EQ(kill_points, series.points);
}

INSTANTIATE_TEST_SUITE_P(Moments, CrashConsistencyTest,
                         ::testing::Values(KillSeries{"ScheduledA", Moment::scheduled, 3, 1},
                                           KillSeries{"ScheduledB", Moment::scheduled, 3, 2},
                                           KillSeries{"ScheduledC", Moment::scheduled, 3, 3},
                                           KillSeries{"ScheduledD", Moment::scheduled, 3, 8},
                                           KillSeries{"AfterAnswer", Moment::after_answer, 6, 4},
                                           KillSeries{"Transcoding", Moment::transcoding, 6, 5},
                                           KillSeries{"Uploading", Moment::uploading, 5, 6},
                                           KillSeries{"MidForm", Moment::mid_form, 6, 7}),
                         [](const ::testing::TestParamInfo<KillSeries>& series) {
                           return series.param.name;
                         });

}  // namespace
}  // namespace vexmoor::testing
