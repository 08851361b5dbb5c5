// The burnInTimecode default of image sequences through PUT /settings.
#include "api/api_test_support.hpp"

namespace vexmoor::testing::burn_in_settings_case {

using Json = nlohmann::ordered_json;

// Follows one accepted PUT and three refused ones, checking both the answers of the service and
// the settings file in the temporary home.
TEST_F(ApiTest, BurnInTimecodeDefaultIsABoolean) {
  EXPECT_EQ(http_request(port(), "GET", "/settings").json()["imageSequence"]["burnInTimecode"], false);
  ASSERT_EQ(
      http_request(port(), "PUT", "/settings", {}, R"({"imageSequence": {"burnInTimecode": true}})").status,
      200);
  const auto file = home.path() / ".config/vexmoor/transcoder_config.json";
  // The text after the accepted change is the baseline: each refused PUT must leave the file
  // identical to it.
  const std::string saved = read_file(file);
  EXPECT_EQ(Json::parse(saved)["imageSequence"]["burnInTimecode"], true);

  // Every sequence job reads it as a boolean: other values are refused whole.
  for (const char* bad : {R"({"imageSequence": {"burnInTimecode": "true"}, "useGpu": false})",
                          R"({"imageSequence": {"burnInTimecode": 1}})",
                          R"({"imageSequence": {"fps": 30, "burnInTimecode": null}})"}) {
    SCOPED_TRACE(bad);
    const auto refused = http_request(port(), "PUT", "/settings", {}, bad);
    ASSERT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.json()["detail"][0]["loc"], Json::array({"body", "imageSequence", "burnInTimecode"}));
    EXPECT_EQ(read_file(file), saved);
  }
  // The first and third refused bodies also carried useGpu false and fps 30; finding true and 24
  // here shows that nothing of a refused body reached the settings the service answers with.
  const Json now = http_request(port(), "GET", "/settings").json();
  EXPECT_EQ(now["imageSequence"]["burnInTimecode"], true);
  EXPECT_EQ(now["imageSequence"]["fps"], 24.0);
  EXPECT_EQ(now["useGpu"], true);
}

}  // namespace vexmoor::testing::burn_in_settings_case
