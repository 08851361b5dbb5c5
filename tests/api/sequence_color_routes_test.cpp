// Studio colour through the running service: a config of thousands of
// colour spaces is listed whole and in order, again after it changes, and
// jobs for displays the movie cannot be tagged for are refused up front.
#include <fmt/format.h>

#include "api/api_test_support.hpp"
#include "sequence/color_management.hpp"
#include "sequence/exr_test_frames.hpp"
#include "sequence/ocio_test_config.hpp"

namespace vexmoor::testing::color_routes_case {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int LARGE_CONFIG_SPACES = 5000;

class SequenceColorRoutesTest : public ApiTest {
 protected:
  // The skip returns before ApiTest::SetUp, so nothing of the base fixture is set up. GoogleTest
  // then leaves out the test body but still calls TearDown, which has to cope with that state.
  void SetUp() override {
    if (!sequence::color_management_available()) GTEST_SKIP() << sequence::NO_COLOR_MANAGEMENT;
    ApiTest::SetUp();
  }
  // ASSERT in a helper leaves just the helper. The calling test goes on after a failure here, with
  // whatever config was set before.
  void use_config(const fs::path& config) {
    ASSERT_EQ(
        http_request(port(), "PUT", "/settings", {}, Json({{"ocioConfig", config.string()}}).dump()).status,
        200);
  }
  Json listing() {
    const auto answer = http_request(port(), "GET", "/sequence/colorspaces");
    // The answer can hold thousands of spaces, so a failure prints no more than its first 500
    // characters.
    EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 500);
    return answer.json();
  }
};

// Every space, in the config's order, with its own family and description.
void expect_large_listing(const Json& listed, int count) {
  ASSERT_FALSE(listed.contains("error")) << listed["error"];
  const Json& spaces = listed["colorSpaces"];
  // The size must match before the loop, because reading a const JSON array past its end is
  // undefined.
  ASSERT_EQ(spaces.size(), static_cast<std::size_t>(count));
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    // Objects of ordered_json compare with their key order, so name, family and description must
    // also come in this sequence. Space 8, for example, belongs to "Family 1".
    const Json expected = {{"name", sequence::test::large_space_name(i)},
                           {"family", fmt::format("Family {}", i % 7)},
                           {"description", fmt::format("Space number {}", i)}};
    // The counter goes up on each mismatch but a message is added just for the first three. With
    // 10 wrong spaces, three are printed and the check after the loop reports 10.
    if (spaces[i] != expected && wrong++ < 3) ADD_FAILURE() << "at " << i << ": " << spaces[i].dump();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(listed["displays"], Json::parse(R"([{"name":"Monitor","views":["Raw"]}])"));
}

TEST_F(SequenceColorRoutesTest, LargeConfigsAreListedWholeAndFollowTheirFile) {
  const fs::path config = sequence::test::write_large_ocio_config(home.path() / "ocio", LARGE_CONFIG_SPACES);
  use_config(config);
  expect_large_listing(listing(), LARGE_CONFIG_SPACES);
  expect_large_listing(listing(), LARGE_CONFIG_SPACES);  // from the parsed config kept

  // The setting is not sent again after this rewrite. The extra space can reach the next listing
  // only if the service notices that the file changed and drops the config it kept.
  sequence::test::write_large_ocio_config(home.path() / "ocio", LARGE_CONFIG_SPACES + 1);
  expect_large_listing(listing(), LARGE_CONFIG_SPACES + 1);
}

TEST_F(SequenceColorRoutesTest, DisplaysTheMovieCannotBeTaggedForAreRefused) {
  const fs::path shot = home.path() / "shot";
  fs::create_directories(shot);
  // These are real EXR files rather than placeholders, since the accepted row needs frames the
  // service can read.
  for (int n = 1; n <= 3; ++n)
    sequence::test::write_exr(shot / fmt::format("plate.{:04}.exr", n), sequence::test::ExrTestPart{});
  use_config(sequence::test::write_displays_ocio_config(home.path() / "ocio"));
  struct Case {
    Json settings;
    std::string key;  // of the refusal; empty: accepted
    std::string message_start;
  };
  // The refusal points at the setting the client sent: "display" when the view was left to the
  // config, "view" when the request named one. The message names both in either case.
  const Case cases[] = {
      {{{"display", "Rec.2100-PQ - Display"}},
       "display",
       "The display 'Rec.2100-PQ - Display' with the view 'Video' cannot be tagged: its colour space "
       "'Rec.2100-PQ - Display' is HDR video (PQ)"},
      {{{"display", "Rec.2100-HLG - Display"}, {"view", "Video"}},
       "view",
       "The display 'Rec.2100-HLG - Display' with the view 'Video' cannot be tagged: its colour space "
       "'Rec.2100-HLG - Display' is HDR video (HLG)"},
      {{{"display", "Display P3 - Display"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    const auto answer = post_json(
        "/transcode-sequence",
        {{"path", (shot / "plate.0001.exr").string()}, {"playlist_id", "p"}, {"settings", c.settings}});
    if (c.key.empty()) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      continue;
    }
    ASSERT_EQ(answer.status, 422) << answer.body;
    const Json problem = answer.json()["detail"][0];
    EXPECT_EQ(problem["loc"], Json::array({"body", "settings", c.key}));
    // Just the start of the message is compared, so the wording after the reason may change
    // without breaking this test.
    EXPECT_TRUE(problem["msg"].get<std::string>().starts_with(c.message_start)) << problem["msg"];
  }
}

}  // namespace vexmoor::testing::color_routes_case
