// Settings and token endpoints against the running service.
#include "api/api_test_support.hpp"

namespace vexmoor::testing {
namespace {

using Json = nlohmann::ordered_json;

TEST_F(ApiTest, SettingsAreReadAndMergedIntoTheFile) {
  auto initial = http_request(port(), "GET", "/settings");
  // The whole body is compared as text, so a new setting, another key order or 24 in place of 24.0
  // fails here.
  EXPECT_EQ(initial.body,
            R"({"quality":{"preset":"medium","crf":23,"maxWidth":1920,"maxHeight":1080},)"
            R"("imageSequence":{"fps":24.0,"gamma":2.2,"premultiply":false,"codec":"h264","container":"mp4",)"
            R"("burnInTc":false,"useAudio":true,"scaler":"lanczos","logConversion":"auto",)"
            R"("keyframeInterval":null,"burnInTimecode":false},)"
            R"("useGpu":true,"cpuThreads":"auto","background":false,"ocioConfig":"","hdrToneMapping":true})");

  // Covers three ways to leave a value alone: the empty quality object keeps crf at 23, null keeps
  // cpuThreads at "auto", and the background key is not sent at all.
  auto put =
      http_request(port(), "PUT", "/settings", {},
                   R"({"useGpu": false, "quality": {}, "imageSequence": {"fps": 30}, "cpuThreads": null})");
  EXPECT_EQ(put.body, R"({"success":true})");
  auto now = http_request(port(), "GET", "/settings").json();
  EXPECT_EQ(now["useGpu"], false);
  EXPECT_EQ(now["quality"]["crf"], 23);
  // The number keeps the form it was sent in: 30 is stored as an integer, while the default is
  // written 24.0. The dump shows this where a comparison by value would not.
  EXPECT_EQ(now["imageSequence"]["fps"].dump(), "30");
  EXPECT_EQ(now["cpuThreads"], "auto");
  EXPECT_EQ(now["background"], false);
  http_request(port(), "PUT", "/settings", {},
               R"({"background": true, "ocioConfig": "/studio/aces.ocio", "hdrToneMapping": false})");
  now = http_request(port(), "GET", "/settings").json();
  EXPECT_EQ(now["background"], true);
  EXPECT_EQ(now["hdrToneMapping"], false);
  EXPECT_EQ(now["ocioConfig"], "/studio/aces.ocio");
  // The file holds the full merged settings, not just the keys that were sent, and must match what
  // the service answers.
  const auto file = Json::parse(read_file(home.path() / ".config/vexmoor/transcoder_config.json"));
  EXPECT_EQ(file, now);

  // New jobs take the changed defaults.
  http_request(port(), "PUT", "/settings", {}, R"({"quality": {"preset": "slow"}})");
  // The job is created after the change without a preset of its own being passed here, so "slow"
  // must come from the saved settings.
  const std::string job = create_job(make_file("a.mov"));
  EXPECT_EQ(http_request(port(), "GET", "/job/" + job).json()["preset"], "slow");

  // Nothing is converted to fit: 0, 1 and quoted words do not count as booleans, and cpuThreads
  // does not take a number. The last body is valid JSON but a list instead of an object.
  for (const char* bad : {R"({"useGpu": "yes"})", R"({"quality": 5})", R"({"cpuThreads": 4})",
                          R"({"background": 1})", R"({"background": "true"})", R"({"ocioConfig": 5})",
                          R"({"hdrToneMapping": "false"})", R"({"hdrToneMapping": 0})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(http_request(port(), "PUT", "/settings", {}, bad).status, 422);
  }
}

TEST_F(ApiTest, QualityValuesOfTheWrongTypeAreRefusedWhole) {
  // These values sit at the edge of what is accepted: 1280.0 is a decimal with a whole value and
  // null stands for no height. The 1.5 below is refused.
  const std::string saved =
      R"({"quality": {"preset": "high", "crf": 20, "maxWidth": 1280.0, "maxHeight": null}})";
  ASSERT_EQ(http_request(port(), "PUT", "/settings", {}, saved).status, 200);
  const auto file = home.path() / ".config/vexmoor/transcoder_config.json";
  // The file's text is kept so that each refusal can be checked to have changed nothing in it.
  const std::string before = read_file(file);
  // The first body pairs a bad crf with a valid useGpu of false. The check after the loop expects
  // useGpu to be true still, so the good half must not have been applied.
  for (const char* bad : {R"({"quality": {"crf": "20"}, "useGpu": false})",
                          R"({"quality": {"maxWidth": 1.5}})", R"({"quality": {"maxHeight": "1080"}})",
                          R"({"quality": {"preset": 5}})", R"({"quality": {"crf": true}})"}) {
    SCOPED_TRACE(bad);
    const auto refused = http_request(port(), "PUT", "/settings", {}, bad);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.json()["detail"][0]["loc"][0], "body");
    EXPECT_EQ(read_file(file), before);
  }
  EXPECT_EQ(http_request(port(), "GET", "/settings").json()["useGpu"], true);
  // Jobs can still be created with what was stored.
  const std::string job = create_job(make_file("a.mov"));
  EXPECT_EQ(http_request(port(), "GET", "/job/" + job).json()["preset"], "high");
}

TEST_F(ApiTest, TokenIsSetAtRunTimeAndNeverLoggedOrSaved) {
  EXPECT_EQ(http_request(port(), "POST", "/auth/token", {}, R"({"token": "tok-SECRET-123"})").body,
            R"({"success":true})");
  EXPECT_EQ(http_request(port(), "POST", "/auth/token", {}, R"({})").status, 422);
  EXPECT_EQ(http_request(port(), "POST", "/auth/token", {}, R"({"token": 7})").status, 422);
  // This change makes the service save its settings after the token was set, so the search of the
  // settings file below looks at a file written with the token already in memory.
  http_request(port(), "PUT", "/settings", {}, R"({"useGpu": false})");
  // The service is stopped before the log and its output are read, so that lines written during
  // shutdown are searched too.
  service->stop();
  const std::string log = read_file(home.path() / ".config/vexmoor/logs/serrin-server.log");
  // Finding this line shows that the right log was read and the token request reached it. Without
  // it, the search for the token would also pass on an empty log.
  EXPECT_NE(log.find("Auth token updated at runtime"), std::string::npos);
  EXPECT_EQ(log.find("tok-SECRET-123"), std::string::npos);
  EXPECT_EQ(service->output().find("tok-SECRET-123"), std::string::npos);
  EXPECT_EQ(read_file(home.path() / ".config/vexmoor/transcoder_config.json").find("tok-SECRET"),
            std::string::npos);
}

}  // namespace
}  // namespace vexmoor::testing
