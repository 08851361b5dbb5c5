// A failed image-sequence job retried as the application's Retry button does
// it (POST /job/{id}/retry) runs the sequence road again with the settings
// and project it was given, and completes. Real frames, a stand-in FFmpeg
// that can fail once (its libx264 runs are the real FFmpeg's), the stand-in
// media service.
#include <fmt/format.h>

#include "jobqueue/job_worker_fixture.hpp"
#include "sequence/sequence_frames.hpp"

namespace vexmoor::testing {
namespace {

// Where the first attempt fails.
struct FirstFailure {
  const char* name;
  std::function<void(FakeFfmpeg&, MediaPeer&)> arrange;
};

void PrintTo(const FirstFailure& failure, std::ostream* out) {
  *out << failure.name;
}

class SequenceRetryTest : public JobWorkerTest, public ::testing::WithParamInterface<FirstFailure> {
 protected:
  std::string submit_sequence(const fs::path& path, const Json& settings) {
    const Json body = {{"path", path.string()},
                       {"playlist_id", "playlist-1"},
                       {"project_id", "project-7"},
                       {"settings", settings}};
    const HttpResult result = http_request(service->port(), "POST", "/transcode-sequence",
                                           {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(result.status, 200) << result.body;
    return result.status == 200 ? result.json()["job_id"].get<std::string>() : "";
  }
};

TEST_P(SequenceRetryTest, TheRetryRunsTheSameSequenceJobToTheEnd) {
  FakeFfmpeg fake(home.path() / "fake");
  start({{"FFMPEG_PATH", fake.path().string()}});
  sequence::test::FrameSpec spec;
  spec.pattern = "plate.%04d.png";
  spec.last = 24;
  spec.size = "128x96";
  const fs::path folder = home.path() / "plate";
  sequence::test::make_frames(folder, spec);
  // Each setting leaves its mark on the movie: range, rate, size, container.
  const Json settings = {{"startFrame", 5}, {"fps", 12}, {"maxWidth", 64}, {"container", "mov"}};
  GetParam().arrange(fake, peer());
  const std::string failed = submit_sequence(folder, settings);
  const auto first = follow(failed);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.back()["type"], "error") << first.back().dump();

  peer().clear_faults();
  peer().clear_overrides();
  const HttpResult retried = http_request(service->port(), "POST", "/job/" + failed + "/retry");
  ASSERT_EQ(retried.status, 200) << retried.body;
  const std::string id = retried.json()["newJobId"].get<std::string>();
  const std::string task_id = check_complete_run(follow(id));

  EXPECT_NE(service->output().find("[Job " + id + "] Image sequence transcode mode"), std::string::npos);
  const fs::path movie = job(id)["outputPath"].get<std::string>();
  // Beside the frames, in the container asked for (a movie an earlier attempt
  // left there is not overwritten, so the name may carry a number).
  EXPECT_EQ(movie.parent_path(), folder);
  EXPECT_TRUE(movie.filename().string().starts_with("_plate_video")) << movie;
  EXPECT_EQ(movie.extension(), ".mov");
  EXPECT_EQ(sequence::test::count_video_frames(movie), 20);
  EXPECT_EQ(sequence::test::stream_field(movie, "v", "r_frame_rate"), "12/1");
  EXPECT_EQ(sequence::test::stream_summary(movie, "v"), "h264,64,48");
  const auto assets = assets_of(task_id);
  ASSERT_EQ(assets.size(), 3u);
  for (const auto& asset : assets) EXPECT_EQ(asset.project_id, "project-7") << asset.category;
  EXPECT_TRUE(peer().compare_object(assets[2].asset_id, movie).identical);
}

INSTANTIATE_TEST_SUITE_P(FirstFailures, SequenceRetryTest,
                         ::testing::Values(FirstFailure{"FfmpegFails",
                                                        [](FakeFfmpeg& fake, MediaPeer&) {
                                                          fake.fail_once("libx264", "Conversion failed!");
                                                        }},
                                           FirstFailure{"UploadRefused",
                                                        [](FakeFfmpeg&, MediaPeer& peer) {
                                                          peer.override_answer("upload", 500,
                                                                               std::string("down"));
                                                        }}),
                         [](const ::testing::TestParamInfo<FirstFailure>& failure) {
                           return std::string(failure.param.name);
                         });

}  // namespace
}  // namespace vexmoor::testing
