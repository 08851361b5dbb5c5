// EXR sequences at the sequence endpoints: their layers listed with the
// beauty first, an unknown layer refused with 422 naming the valid ones, a
// frame the library cannot read refused with 400 naming the frame.
#include <fmt/format.h>

#include "api/api_test_support.hpp"
#include "sequence/exr_test_frames.hpp"

namespace vexmoor::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace exr = sequence::test;

// Frames 1001 to 1003 with an AOV part before the beauty part.
void layered_frames(const fs::path& folder) {
  // Called once per test with a folder of its own, and writes the same three files each time, so a
  // test can spoil one frame without affecting another test.
  fs::create_directories(folder);
  exr::ExrTestPart depth;
  depth.name = "depth";
  depth.layers = {exr::ExrTestLayer{"", {"Z"}, exr::exr_flat({2.0f, 0, 0, 1}), std::nullopt}};
  exr::ExrTestPart beauty;
  beauty.name = "beauty";
  // Appended rather than assigned as for depth, so the layers a new ExrTestPart starts with are
  // kept. The listing test expects a plain "beauty" beside "beauty.specular".
  beauty.layers.push_back(
      exr::ExrTestLayer{"specular", exr::EXR_RGB, exr::exr_flat({0.5f, 0.5f, 0.5f, 1}), std::nullopt});
  // Depth goes into each file ahead of beauty, so a listing that starts with beauty cannot come
  // from the order of the parts.
  for (int n = 1001; n <= 1003; ++n) exr::write_exr(folder / fmt::format("plate.{}.exr", n), {depth, beauty});
}

TEST_F(ApiTest, ExrLayersAreListedAndChosenByName) {
  const fs::path shot = home.path() / "layered";
  layered_frames(shot);
  const auto detected = post_json("/detect-sequence", {{"path", shot.string()}});
  ASSERT_EQ(detected.status, 200) << detected.body;
  const Json answer = detected.json();
  const Json& found = answer["sequences"][0];
  // JSON arrays compare in order, so this checks both the beauty-first rule and that the depth
  // part is not offered as a layer.
  EXPECT_EQ(found["layers"], Json::parse(R"(["beauty", "beauty.specular"])"));
  EXPECT_EQ(found["width"], 64);
  EXPECT_EQ(found["bitDepth"], 16);
  EXPECT_FALSE(found.contains("error"));

  const auto chosen = post_json(
      "/transcode-sequence",
      {{"path", shot.string()}, {"playlist_id", "p"}, {"settings", {{"layer", "beauty.specular"}}}});
  EXPECT_EQ(chosen.status, 200) << chosen.body;

  // "spec" is the beginning of "specular" and is still refused: a layer is matched by its full
  // listed name, not by a prefix.
  const auto unknown =
      post_json("/transcode-sequence",
                {{"path", shot.string()}, {"playlist_id", "p"}, {"settings", {{"layer", "spec"}}}});
  ASSERT_EQ(unknown.status, 422) << unknown.body;
  const Json problem = unknown.json()["detail"][0];
  EXPECT_EQ(problem["loc"], Json::parse(R"(["body", "settings", "layer"])"));
  EXPECT_EQ(problem["msg"], "Unknown layer 'spec' (valid: beauty, beauty.specular)");
}

TEST_F(ApiTest, AnExrFrameThatCannotBeReadIsNamedAtTheRequest) {
  const fs::path shot = home.path() / "spoiled";
  layered_frames(shot);
  // Only the first frame is damaged; 1002 and 1003 stay whole, so the message has to name 1001.
  exr::exr_truncate(shot / "plate.1001.exr", 0.5);
  const auto detected = post_json("/detect-sequence", {{"path", shot.string()}});
  // Detection itself still succeeds with 200 and reports the bad frame inside the sequence entry,
  // whereas the job request below fails with 400.
  ASSERT_EQ(detected.status, 200) << detected.body;
  const std::string error = detected.json()["sequences"][0].value("error", "");
  EXPECT_TRUE(error.starts_with("Frame 1001 (plate.1001.exr) cannot be read: ")) << error;

  const auto job = post_json("/transcode-sequence", {{"path", shot.string()}, {"playlist_id", "p"}});
  EXPECT_EQ(job.status, 400) << job.body;
  // Both endpoints must give the same text, so the whole message is compared with the one
  // detection returned.
  EXPECT_EQ(job.json()["detail"], error);
}

}  // namespace
}  // namespace vexmoor::testing
