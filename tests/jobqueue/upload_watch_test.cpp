// What the worker watches while a job's files go to storage: a source
// rewritten in place while its parts are held is never confirmed, and the
// whole job's remaining time counts down while storage holds a part, then
// is unknown until bytes move again. The real service and FFmpeg, the
// stand-in media service and its storage proxy holding PUTs on request.
#include <algorithm>
#include <fstream>

#include "jobqueue/job_worker_fixture.hpp"
#include "sequence/sequence_frames.hpp"
#include "support/checks.hpp"

namespace vexmoor::testing::upload_watch {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr const char* SOURCE_CHANGED = "The source file changed while the job was running";

// New bytes at the start and at the end of `file` (its first and last
// parts), the size unchanged, and a later modification time.
void rewrite_in_place(const fs::path& file) {
  const auto size = static_cast<std::streamoff>(fs::file_size(file));
  const auto modified = fs::last_write_time(file);
  const std::string fresh(std::min<std::streamoff>(4096, size / 2), '\x5a');
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(0);
  out.write(fresh.data(), static_cast<std::streamsize>(fresh.size()));
  out.seekp(size - static_cast<std::streamoff>(fresh.size()));
  out.write(fresh.data(), static_cast<std::streamsize>(fresh.size()));
  out.close();
  fs::last_write_time(file, modified + std::chrono::seconds(5));
  ASSERT_EQ(static_cast<std::streamoff>(fs::file_size(file)), size);
}

class UploadWatchTest : public JobWorkerTest {
 protected:
  void SetUp() override {
    JobWorkerTest::SetUp();
    peer().set_multipart_threshold(5 * MiB);
  }

  // Raw video of 10 MiB parts: three at 320x240 (about 23 MB), nine at
  // 640x480, enough for its rate to show before a held part stops it.
  fs::path big_source(const std::string& size = "320x240") {
    const fs::path source = home.path() / "big.avi";
    make_clip(source, {"-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"}, size, 8);
    return source;
  }

  fs::path frames() {
    sequence::test::FrameSpec spec;
    spec.pattern = "plate.%04d.png";
    spec.last = 12;
    const fs::path folder = home.path() / "plate";
    sequence::test::make_frames(folder, spec);
    return folder;
  }

  std::string submit_sequence(const fs::path& folder) {
    const Json body = {{"path", folder.string()}, {"playlist_id", "playlist-1"}};
    const HttpResult result = http_request(service->port(), "POST", "/transcode-sequence",
                                           {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(result.status, 200) << result.body;
    return result.status == 200 ? result.json()["job_id"].get<std::string>() : "";
  }

  // `target`: a part number or "single"; the next such PUT is read only
  // once released.
  void hold(const Json& target) { peer().admin("POST", "/faults", {{"part", target}, {"kind", "hold"}}); }
  void release(const Json& target) { peer().admin("POST", "/faults/release", {{"part", target}}); }
  bool held() { return !peer().admin("GET", "/state")["held_requests"].empty(); }
};

// Where the source is rewritten: the job's own file while a part of it is
// held, or the frame a sequence job sends for its folder while its single
// PUT is held.
struct Rewrite {
  const char* name;
  bool sequence;
  Json held_target;
};

void PrintTo(const Rewrite& rewrite, std::ostream* out) {
  *out << rewrite.name;
}

class SourceRewrites : public UploadWatchTest, public ::testing::WithParamInterface<Rewrite> {};

TEST_P(SourceRewrites, ASourceRewrittenDuringItsUploadIsNeverConfirmed) {
  const Rewrite& when = GetParam();
  start();
  const fs::path folder = when.sequence ? frames() : fs::path();
  const fs::path sent = when.sequence ? folder / "plate.0001.png" : big_source();
  hold(when.held_target);
  const std::string id = when.sequence ? submit_sequence(folder) : submit(sent);
  ASSERT_TRUE(poll_until([&] { return held(); }, std::chrono::seconds(90), std::chrono::milliseconds(200)))
      << service->output();
  rewrite_in_place(sent);
  release(when.held_target);

  const auto messages = follow(id);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error") << messages.back().dump();
  EXPECT_EQ(messages.back()["error"], SOURCE_CHANGED);
  const auto assets = peer().assets();
  ASSERT_FALSE(assets.empty());
  EXPECT_EQ(assets[0].category, "RAW");
  for (const auto& asset : assets) EXPECT_FALSE(asset.confirmed) << asset.category;
  EXPECT_TRUE(peer().media_requests("confirm").empty());
}

INSTANTIATE_TEST_SUITE_P(Rewrites, SourceRewrites,
                         ::testing::Values(Rewrite{"VideoWhileItsSecondPartIsHeld", false, 2},
                                           Rewrite{"SequenceFrameWhileItIsHeld", true, "single"}),
                         [](const ::testing::TestParamInfo<Rewrite>& rewrite) {
                           return std::string(rewrite.param.name);
                         });

// One message of the job and when the test received it.
struct Seen {
  std::chrono::steady_clock::time_point at;
  Json message;
};

TEST_F(UploadWatchTest, TheRemainingTimeCountsDownWhileStorageHoldsAPartThenIsUnknown) {
  start();
  const fs::path source = big_source("640x480");
  hold(2);
  // Each other part waits a little before storage reads it, so that the
  // bytes flow long enough to show their rate before only part 2 is left.
  peer().add_fault_any(MediaPeer::Fault::delayed(400, -1));
  const std::string id = submit(source);
  std::vector<Seen> seen;
  // The first message that no longer knows the end once it was known (it
  // is unknown before the first bytes show a rate).
  bool known = false;
  std::optional<std::size_t> unknown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!unknown && std::chrono::steady_clock::now() < deadline) {
    auto message = ws->receive(std::chrono::milliseconds(200));
    if (!message || (*message)["jobId"] != id) continue;
    ASSERT_NE((*message)["type"], "error") << message->dump();
    seen.push_back({std::chrono::steady_clock::now(), *message});
    if ((*message)["status"] != "uploading") continue;
    if (!(*message)["overallEta"].is_null()) {
      known = true;
    } else if (known) {
      unknown = seen.size() - 1;
    }
  }
  std::string shown;
  for (const auto& entry : seen) {
    shown += entry.message.value("type", "") + " " + entry.message.value("stage", "") + " " +
             entry.message.value("overallEta", Json()).dump() + "\n";
  }
  ASSERT_TRUE(unknown) << "the remaining time stayed known while storage held a part:\n" << shown;
  ASSERT_TRUE(held());
  release(2);

  // Nothing moved for the 10 s before: what the job said in its last 7 s
  // counted down (at least one update a second) and never went up.
  const auto window_start = seen[*unknown].at - std::chrono::seconds(7);
  std::vector<double> countdown;
  for (std::size_t i = 0; i < *unknown; ++i) {
    if (seen[i].at < window_start) continue;
    ASSERT_FALSE(seen[i].message["overallEta"].is_null()) << seen[i].message.dump();
    countdown.push_back(seen[i].message["overallEta"].get<double>());
  }
  EXPECT_GE(countdown.size(), 5u);
  for (std::size_t i = 1; i < countdown.size(); ++i) EXPECT_LE(countdown[i], countdown[i - 1]);

  // Bytes move again: the end is known again, and the job completes.
  const auto rest = follow(id);
  ASSERT_FALSE(rest.empty());
  const bool known_again = std::any_of(rest.begin(), rest.end() - 1, [](const Json& m) {
    return m["status"] == "uploading" && !m["overallEta"].is_null();
  });
  EXPECT_TRUE(known_again);
  std::vector<Json> all;
  for (const auto& entry : seen) all.push_back(entry.message);
  all.insert(all.end(), rest.begin(), rest.end());
  check_complete_run(all);
}

}  // namespace vexmoor::testing::upload_watch
