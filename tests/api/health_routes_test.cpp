// GET and OPTIONS /health on the running service, with a stand-in FFmpeg
// whose NVENC test encode passes.
#include <gtest/gtest.h>

#include <future>

#include "api/api_test_support.hpp"
#include "transcoder/fake_ffmpeg.hpp"

namespace vexmoor::testing {
namespace {

// Launches the service with FFMPEG_PATH pointing at a fake program and reads /health to see what
// the service detected. The encoder listing is set before the launch, and each test then changes
// one side of the picture: the token or settings over HTTP, the environment through a second
// launch, or the speed of the fake's test encode. The fake records the test encodes it is asked
// for, which lets a test tell that a detection has run or is still running.
class HealthTest : public ApiTest {
 protected:
  // Overrides the base SetUp without calling it, because the environment has to be fixed before
  // the process starts.
  void SetUp() override {
    fake.set_listing({"h264_nvenc", "libx264"});
    ServiceProcess::Options options;
    options.env["FFMPEG_PATH"] = fake.path().string();
    service = std::make_unique<ServiceProcess>(home.path(), options);
  }
  nlohmann::ordered_json health() {
    const HttpResult result = http_request(port(), "GET", "/health");
    // EXPECT and not ASSERT, since ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(result.status, 200);
    return result.json();
  }

  // Base class members are constructed before this one and destroyed after it, so home is there
  // for the fake's whole life.
  transcoder::test::FakeFfmpeg fake{home.path() / "fake"};
};

TEST_F(HealthTest, ReportsToolsEncoderPortLogAndTokenState) {
  auto answer = health();
  std::vector<std::string> keys;
  // ordered_json keeps members in the order they were written, so the comparison below fixes their
  // order as well as their names.
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "ffmpeg", "ffmpeg_path", "gpu", "gpu_encoder", "port",
                                            "log_file", "authenticated"}));
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["ffmpeg"], true);
  EXPECT_EQ(answer["ffmpeg_path"], fake.path().string());
  EXPECT_EQ(answer["gpu"], "nvenc");
  EXPECT_EQ(answer["gpu_encoder"], "h264_nvenc");
  EXPECT_EQ(answer["port"], port());
  EXPECT_TRUE(std::filesystem::exists(answer["log_file"].get<std::string>()));
  EXPECT_EQ(answer["authenticated"], false);
  EXPECT_EQ(fake.test_encodes().size(), 1u);  // computed afresh: the NVENC test ran

  ASSERT_EQ(post_json("/auth/token", {{"token", "secret-token-123"}}).status, 200);
  // The raw result is kept instead of calling health(), because the body text is searched to show
  // that the token is not echoed in it.
  const HttpResult with_token = http_request(port(), "GET", "/health");
  EXPECT_EQ(with_token.json()["authenticated"], true);
  EXPECT_EQ(with_token.body.find("secret-token-123"), std::string::npos);
  ASSERT_EQ(post_json("/auth/token", {{"token", ""}}).status, 200);
  EXPECT_EQ(health()["authenticated"], false);

  const HttpResult settings = http_request(port(), "PUT", "/settings", {{"Content-Type", "application/json"}},
                                           R"({"useGpu": false})");
  ASSERT_EQ(settings.status, 200);
  // The same process answers again, so the changed setting must take effect without a restart: no
  // GPU is reported and the encoder falls back to libx264.
  answer = health();
  EXPECT_EQ(answer["gpu"], nullptr);
  EXPECT_EQ(answer["gpu_encoder"], "libx264");
}

TEST_F(HealthTest, WithoutFfmpegAndPreflightFreeOptions) {
  ServiceProcess::Options options;
  options.env["FFMPEG_PATH"] = "";
  service = std::make_unique<ServiceProcess>(home.path(), options);
  const auto answer = health();
  EXPECT_EQ(answer["ffmpeg"], false);
  EXPECT_EQ(answer["ffmpeg_path"], "");
  EXPECT_EQ(answer["gpu"], nullptr);
  EXPECT_EQ(answer["gpu_encoder"], "libx264");

  const HttpResult options_answer = http_request(port(), "OPTIONS", "/health");
  EXPECT_EQ(options_answer.status, 200);
  EXPECT_EQ(options_answer.json(), nlohmann::ordered_json({{"status", "ok"}}));
}

TEST_F(HealthTest, OtherRequestsAreServedWhileADetectionRuns) {
  // The slowdown is in place before the first request, so the detection that this request sets off
  // is the slow one.
  fake.slow_test("h264_nvenc");
  fake.set_slow_seconds(3);
  // The future of std::async waits for its thread when destroyed, so a failed assertion below
  // still lets this request finish before the fixture is torn down.
  auto slow = std::async(std::launch::async, [&] { return http_request(port(), "GET", "/health"); });
  // Wait until the test encode has started, then ask something else.
  for (int i = 0; i < 200 && fake.test_marks().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(fake.test_marks().empty());
  EXPECT_EQ(http_request(port(), "GET", "/").status, 200);
  // A zero wait only asks for the state. A timeout means /health is still pending after GET / was
  // answered, so the two requests did overlap.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "GET / had to wait for the detection";
  EXPECT_EQ(slow.get().json()["gpu_encoder"], "h264_nvenc");
}

}  // namespace
}  // namespace vexmoor::testing
