// Image-sequence jobs end to end: real frames, the real FFmpeg, the stand-in
// media service and object storage.
#include <fmt/format.h>

#include "jobqueue/job_worker_fixture.hpp"
#include "sequence/sequence_frames.hpp"

namespace vexmoor::testing {
namespace {

class SequenceJobTest : public JobWorkerTest {
 protected:
  std::string submit_sequence(const fs::path& path, const Json& settings = Json::object()) {
    const Json body = {{"path", path.string()}, {"playlist_id", "playlist-1"}, {"settings", settings}};
    const HttpResult result = http_request(service->port(), "POST", "/transcode-sequence",
                                           {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(result.status, 200) << result.body;
    return result.status == 200 ? result.json()["job_id"].get<std::string>() : "";
  }
  fs::path shot(const std::string& name, std::set<std::int64_t> missing = {}) {
    sequence::test::FrameSpec spec;
    spec.pattern = "plate.%04d.png";
    spec.last = 24;
    spec.missing = std::move(missing);
    const fs::path folder = home.path() / name;
    sequence::test::make_frames(folder, spec);
    return folder;
  }
};

TEST_F(SequenceJobTest, FolderWithAGapAndAudioBecomesAnUploadedMovie) {
  start();
  const fs::path folder = shot("plate", {7});
  sequence::test::make_wav(folder / "mix.wav");
  const std::string id = submit_sequence(folder);
  const std::string task_id = check_complete_run(follow(id));

  const std::string output = job(id)["outputPath"].get<std::string>();
  EXPECT_EQ(fs::path(output), folder / "_plate_video.mp4");
  EXPECT_EQ(sequence::test::count_video_frames(output), 24) << "the gap must not cut the movie short";
  EXPECT_EQ(sequence::test::stream_summary(output, "a"), "aac");

  // The folder's first frame stands for the frames as the original.
  const auto assets = assets_of(task_id);
  ASSERT_EQ(assets.size(), 3u);
  EXPECT_EQ(assets[0].category, "RAW");
  EXPECT_EQ(assets[0].file_name, "plate.0001.png");
  EXPECT_TRUE(peer().compare_object(assets[0].asset_id, folder / "plate.0001.png").identical);
  EXPECT_EQ(assets[2].category, "TRANSCODED");
  EXPECT_TRUE(peer().compare_object(assets[2].asset_id, output).identical);
}

TEST_F(SequenceJobTest, FailuresReachTheJob) {
  start();
  // A range that no longer fits: the first frames deleted after the job was created.
  const fs::path trimmed = shot("trimmed");
  const std::string cut = submit_sequence(trimmed, {{"startFrame", 1}, {"endFrame", 24}});
  for (int n = 1; n <= 3; ++n) fs::remove(trimmed / fmt::format("plate.{:04}.png", n));
  auto messages = follow(cut);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error");
  EXPECT_EQ(messages.back()["error"], "Start frame 1 is before the first frame 4");

  // Frames deleted after the job was created, the folder left behind.
  const fs::path emptied = shot("emptied");
  const std::string id = submit_sequence(emptied);
  for (const auto& entry : fs::directory_iterator(emptied)) fs::remove(entry.path());
  messages = follow(id);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["error"], "No image sequence detected at: " + emptied.string());
}

TEST_F(SequenceJobTest, ReloadedSequenceJobStaysASequenceJob) {
  // Held at the FFmpeg check, the job is still queued when the service stops.
  const fs::path held = home.path() / "held-ffmpeg";
  write_file(held, "#!/bin/sh\nsleep 60\n");
  fs::permissions(held, fs::perms::owner_all);
  start({{"FFMPEG_PATH", held.string()}});
  const fs::path folder = shot("plate");
  const std::string id = submit_sequence(folder, {{"codec", "prores_lt"}});
  ws.reset();
  service.reset();

  start();
  const auto messages = follow(id);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "complete") << messages.back().dump();
  EXPECT_EQ(fs::path(job(id)["outputPath"].get<std::string>()), folder / "_plate_video.mov");
}

}  // namespace
}  // namespace vexmoor::testing
