// Sequence endpoints against the running service: detection answers, job
// creation, the codec and format lists.
#include <sqlite3.h>

#include <fmt/format.h>

#include "api/api_test_support.hpp"
#include "sequence/color_management.hpp"
#include "sequence/exr_test_frames.hpp"
#include "sequence/ocio_test_config.hpp"
#include "sequence/sequence_frames.hpp"
#include "sequence/studio_frames.hpp"

namespace vexmoor::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Numbered placeholder files: detection reads names and sizes only (an
// empty frame would be refused as such).
void touch_frames(const fs::path& folder, const std::string& prefix, int first, int last,
                  const std::string& ext) {
  // Both ends are included and files already in the folder stay, so several calls can build
  // neighbouring sequences. Prefix "a." with 1 and ".png" gives a.0001.png.
  fs::create_directories(folder);
  for (int n = first; n <= last; ++n) write_file(folder / fmt::format("{}{:04}{}", prefix, n, ext), "frame");
}

// DPX frames as a scanner writes them.
void dpx_frames(const fs::path& folder, const std::string& prefix, int first, int last) {
  sequence::test::StudioFrames spec;
  // The pattern is in printf style, as the frame writer expects, unlike the fmt style used for the
  // placeholder files.
  spec.pattern = prefix + "%04d.dpx";
  spec.first = first;
  spec.last = last;
  spec.data_type = "uint10";
  spec.attributes = {{"dpx:Transfer", "Printing density"}};
  sequence::test::write_studio_frames(folder, spec);
}

// The settings column of a stored job.
std::string stored_settings(const fs::path& home, const std::string& id) {
  // Reads the service's database file directly, through a read-only connection, so the running
  // service's data cannot be altered. The result is the text "null", which parses as JSON null,
  // when the job has no row or its column is NULL.
  sqlite3* db = nullptr;
  sqlite3_open_v2((home / ".config/vexmoor/jobs.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT settings FROM jobs WHERE id = ?", -1, &statement, nullptr);
  // SQLITE_TRANSIENT makes SQLite take its own copy of the id, and -1 lets it measure the text up
  // to the terminating zero.
  sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  std::string settings = "null";
  if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
    settings = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  // The column text belongs to the statement, so it has been copied into the string before this
  // point. The statement goes first because sqlite3_close refuses to close a connection that still
  // has one.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return settings;
}

TEST_F(ApiTest, DetectSequenceAnswersForFoldersFilesAndMisses) {
  const fs::path shot = home.path() / "shot";
  sequence::test::FrameSpec spec;
  spec.pattern = "beauty.%04d.png";
  spec.last = 3;
  spec.size = "32x16";
  // The beauty frames are real images whose size can be probed. The depth frames are placeholders,
  // which lets one answer show both outcomes.
  sequence::test::make_frames(shot, spec);
  touch_frames(shot, "depth.", 1, 4, ".exr");
  write_file(shot / "notes.txt", "not a frame");

  auto folder = post_json("/detect-sequence", {{"path", shot.string()}});
  ASSERT_EQ(folder.status, 200) << folder.body;
  const Json answer = folder.json();
  // The text file is not counted, and the two prefixes are kept apart although they share a
  // folder.
  EXPECT_EQ(answer["count"], 2);
  ASSERT_EQ(answer["sequences"].size(), 2u);
  const Json& beauty = answer["sequences"][0];
  EXPECT_EQ(beauty["pattern"], "beauty.%04d.png");
  EXPECT_EQ(beauty["width"], 32);  // probed
  EXPECT_EQ(beauty["height"], 16);
  EXPECT_EQ(beauty["frameRange"]["count"], 3);
  EXPECT_EQ(answer["sequences"][1]["colorSpace"], "linear");
  EXPECT_EQ(answer["sequences"][1]["width"], 0);  // placeholder files probe to nothing

  auto file = post_json("/detect-sequence", {{"path", (shot / "beauty.0002.png").string()}});
  EXPECT_EQ(file.status, 200);
  // Naming one frame selects its own sequence and leaves out the depth frames beside it.
  EXPECT_EQ(file.json()["count"], 1);

  const fs::path lone = home.path() / "lone";
  touch_frames(lone, "still.", 7, 7, ".jpg");
  // A single numbered still counts as a sequence of one when it is named itself. The same file
  // found through its folder, checked next, does not make a sequence.
  EXPECT_EQ(post_json("/detect-sequence", {{"path", (lone / "still.0007.jpg").string()}})
                .json()["sequences"][0]["frameRange"]["count"],
            1);
  EXPECT_EQ(post_json("/detect-sequence", {{"path", lone.string()}}).body, R"({"sequences":[],"count":0})");

  const std::string movie = make_file("clip.mov");
  // An existing path without frames and a path that does not exist share status 400, so the detail
  // text is what tells them apart. A body without a path is a 422 instead.
  auto miss = post_json("/detect-sequence", {{"path", movie}});
  EXPECT_EQ(miss.status, 400);
  EXPECT_EQ(miss.json()["detail"], "No image sequence detected at this path");
  auto gone = post_json("/detect-sequence", {{"path", "/no/such/place"}});
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.json()["detail"], "Path not found: /no/such/place");
  EXPECT_EQ(post_json("/detect-sequence", Json::object()).status, 422);
}

TEST_F(ApiTest, TranscodeSequenceQueuesTheFolderAsASequenceJob) {
  const fs::path shot = home.path() / "shot";
  // "b." is written first and has more frames than "a.". The job must still pick "a.", which rules
  // out a choice by creation order or by length.
  dpx_frames(shot, "b.", 1, 5);
  dpx_frames(shot, "a.", 1, 3);

  // The client sends _is_image_sequence as false on purpose: the stored value must come out true,
  // whatever was sent.
  auto created =
      post_json("/transcode-sequence",
                {{"path", shot.string()},
                 {"playlist_id", "playlist-9"},
                 {"project_id", "project-2"},
                 {"settings", {{"codec", "prores_hq"}, {"crf", 18}, {"_is_image_sequence", false}}}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["job_id"].get<std::string>();
  EXPECT_EQ(created.json()["status"], "queued");

  const Json job = http_request(port(), "GET", "/job/" + id).json();
  // The job keeps the folder as its path, not the first frame, and takes its display name from the
  // last path component.
  EXPECT_EQ(job["filePath"], shot.string());
  EXPECT_EQ(job["fileName"], "shot");

  // The stored settings carry the client's keys, the forced flag and what was found.
  const Json settings = Json::parse(stored_settings(home.path(), id));
  EXPECT_EQ(settings["codec"], "prores_hq");
  EXPECT_EQ(settings["_is_image_sequence"], true);
  EXPECT_EQ(settings["_sequence_info"]["pattern"], "a.%04d.dpx");  // the first by name
  EXPECT_EQ(settings["_sequence_info"]["colorSpace"], "log");

  const fs::path empty = home.path() / "empty";
  fs::create_directories(empty);
  // Where detection answers a folder without a sequence with an empty list, a job for one is
  // refused, since there would be nothing to encode.
  auto none = post_json("/transcode-sequence", {{"path", empty.string()}, {"playlist_id", "p"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json()["detail"], "No image sequence detected at this path");
  auto gone = post_json("/transcode-sequence", {{"path", "/no/such"}, {"playlist_id", "p"}});
  EXPECT_EQ(gone.json()["detail"], "Path not found: /no/such");
  // Here the path is good and playlist_id is missing, which fails as a malformed request before
  // any question about frames.
  EXPECT_EQ(post_json("/transcode-sequence", {{"path", shot.string()}}).status, 422);
}

TEST_F(ApiTest, TranscodeSequenceRefusesWhatTheJobCouldNotRun) {
  const fs::path shot = home.path() / "shot";
  // The range 1001 to 1005 is what the start and end rows below are measured against: 1 is before
  // it and 1006 is one past it.
  touch_frames(shot, "a.", 1001, 1005, ".png");
  struct Case {
    Json settings;
    std::string key;  // of the problem; empty: accepted
    // An empty message on a refused row means that the wording is not compared; the key still is.
    std::string message;
  };
  // Null is refused for premultiply, useAudio, burnInTc and gamma but accepted for applyGamma. The
  // burn-in text with a zero byte is built with its length of 8, as a plain literal would end at
  // "Shot" and be accepted as harmless text.
  const Case cases[] = {
      {{{"premultiply", nullptr}}, "premultiply", "Invalid premultiply: null"},
      {{{"useAudio", nullptr}}, "useAudio", "Invalid useAudio: null"},
      {{{"burnInTc", nullptr}}, "burnInTc", "Invalid burnInTc: null"},
      {{{"burnInTimecode", "yes"}}, "burnInTimecode", R"(Invalid burnInTimecode: "yes")"},
      {{{"burnInTimecode", true}, {"burnInText", "Shot 010: 50% ok"}}, "", ""},
      {{{"gamma", nullptr}}, "gamma", "Invalid gamma: null"},
      {{{"crf", 18.5}}, "crf", "Invalid crf: 18.5"},
      {{{"fps", 0}}, "fps", "Invalid frame rate: 0.0"},
      {{{"container", "a/b"}}, "container", ""},
      {{{"burnInText", std::string("Shot\0 10", 8)}}, "burnInText", ""},
      {{{"burnInText", "tab\there"}}, "burnInText", ""},
      {{{"startFrame", 1}}, "startFrame", "Start frame 1 is before the first frame 1001"},
      {{{"endFrame", 1006}}, "endFrame", "End frame 1006 is after the last frame 1005"},
      {{{"startFrame", 1004}, {"endFrame", 1002}},
       "endFrame",
       "End frame 1002 is before the start frame 1004"},
      // ProRes and DNxHR never use the container; a whole CRF written as a decimal is whole.
      {{{"codec", "prores_hq"}, {"container", "a/b"}}, "", ""},
      {{{"crf", 18.0}, {"applyGamma", nullptr}, {"startFrame", 1002}, {"endFrame", 1003}}, "", ""},
  };
  std::size_t created = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    const auto answer = post_json("/transcode-sequence",
                                  {{"path", shot.string()}, {"playlist_id", "p"}, {"settings", c.settings}});
    if (c.key.empty()) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      ++created;
      continue;
    }
    // A wrong status ends the test here, because the lines below read a problem list that an
    // accepted answer does not have.
    ASSERT_EQ(answer.status, 422) << answer.body;
    const Json problem = answer.json()["detail"][0];
    EXPECT_EQ(problem["loc"], Json::array({"body", "settings", c.key}));
    if (!c.message.empty()) {
      EXPECT_EQ(problem["msg"], c.message);
    }
  }
  // Three rows are accepted, so exactly three jobs must be listed. A refused request that still
  // left a job behind would raise the number.
  EXPECT_EQ(http_request(port(), "GET", "/queue").json()["jobs"].size(), created);

  // Two frames far apart would make a long movie of held frames.
  const fs::path sparse = home.path() / "sparse";
  // The folder holds frames 1 and 5000 and nothing between them, so 5000 - 2 = 4998 frames would
  // have to be held.
  touch_frames(sparse, "s.", 1, 1, ".png");
  touch_frames(sparse, "s.", 5000, 5000, ".png");
  const auto held = post_json("/transcode-sequence", {{"path", sparse.string()}, {"playlist_id", "p"}});
  ASSERT_EQ(held.status, 422) << held.body;
  EXPECT_EQ(held.json()["detail"][0]["msg"],
            "Frames 1-5000 would hold 4998 missing frames with only 2 present");

  // Formats this FFmpeg cannot decode are named at once.
  for (const std::string ext : {".hdr", ".cin"}) {
    // Each extension gets a folder of its own, so the sequence found there can only be the one
    // with that format.
    const fs::path folder = home.path() / ("format" + ext);
    touch_frames(folder, "f.", 1, 3, ext);
    const auto refused = post_json("/transcode-sequence", {{"path", folder.string()}, {"playlist_id", "p"}});
    // Both formats are recognised as sequences and appear in the formats list, yet no job can run
    // on them. The status is 400, not 422, because the frames are at fault and no setting is.
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.json()["detail"], "Unsupported frame format " + ext + ": this FFmpeg cannot decode it");
  }
}

// What the frames' headers say reaches the detection answer after the
// keys every client reads, and frames no job could read are refused with
// the same words when a job is asked for.
TEST_F(ApiTest, FrameHeadersAreReportedAndUnreadableFramesRefused) {
  const fs::path shot = home.path() / "studio";
  // Each call adds one sequence to the same folder. The leading letters a_ to e_ fix the order of
  // the detection answer, which the table of expected values relies on; a new sequence needs a
  // letter that fits its row.
  const auto write = [&](const std::string& pattern, const std::string& data_type,
                         std::vector<std::pair<std::string, std::string>> attributes) {
    sequence::test::StudioFrames spec;
    spec.pattern = pattern;
    spec.data_type = data_type;
    spec.attributes = std::move(attributes);
    spec.last = 1003;
    sequence::test::write_studio_frames(shot, spec);
  };
  write("a_beauty16.%04d.png", "uint16", {});
  write("b_scan.%04d.dpx", "uint16", {{"dpx:Transfer", "Linear"}, {"oiio:Endian", "big"}});
  write("c_packed.%04d.dpx", "uint10", {{"dpx:Packing", "Packed"}});
  write("d_float.%04d.tif", "float", {});
  write("e_holed.%04d.png", "uint8", {});
  // Empties a frame in the middle of the range, so the fault cannot be found by looking at the
  // first frame alone.
  write_file(shot / "e_holed.1002.png", "");

  struct Expected {
    const char* pattern;
    int bit_depth;
    Json dpx_transfer;  // null: no key
    Json error;         // null: no key
  };
  // The packed DPX is expected to be "log" although no transfer was written for it. Bit depth is
  // reported for unreadable sequences too, so an error adds to the answer and does not replace it.
  const Expected expected[] = {
      {"a_beauty16.%04d.png", 16, nullptr, nullptr},
      {"b_scan.%04d.dpx", 16, "linear", nullptr},
      {"c_packed.%04d.dpx", 10, "log",
       "10-bit packed DPX frames cannot be read; write filled DPX (method A or B), 16-bit DPX or EXR"},
      {"d_float.%04d.tif", 32, nullptr, "32-bit float TIFF frames cannot be read; write EXR or 16-bit TIFF"},
      {"e_holed.%04d.png", 8, nullptr, "Frame 1002 (e_holed.1002.png) is empty (0 bytes)"},
  };
  const auto detected = post_json("/detect-sequence", {{"path", shot.string()}});
  ASSERT_EQ(detected.status, 200) << detected.body;
  const Json sequences = detected.json()["sequences"];
  // The rows are matched by index, so a missing or extra sequence must stop the test before the
  // loop.
  ASSERT_EQ(sequences.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.pattern);
    const Json& found = sequences[i];
    EXPECT_EQ(found["pattern"], e.pattern);
    EXPECT_EQ(found["bitDepth"], e.bit_depth);
    // value() gives JSON null for an absent key, so a null in the table checks that the key was
    // left out. The error key is compared in the same way.
    EXPECT_EQ(found.value("dpxTransfer", Json()), e.dpx_transfer);
    EXPECT_EQ(found.value("error", Json()), e.error);
    // The added keys follow the specified ones, which keep their order.
    std::vector<std::string> keys;
    for (const auto& item : found.items()) keys.push_back(item.key());
    const auto last_specified = std::find(keys.begin(), keys.end(), "durationAtFps");
    ASSERT_NE(last_specified, keys.end());
    // Positions count from 0, so durationAtFps has to be the eighteenth key. A key inserted
    // anywhere before it would move it and fail here.
    EXPECT_EQ(last_specified - keys.begin(), 17);
    // Starting one past the found key is valid because the assertion above has ruled out the end.
    // Another added key has to be entered in this list.
    for (auto key = last_specified + 1; key != keys.end(); ++key)
      EXPECT_TRUE(*key == "dpxTransfer" || *key == "error" || *key == "layers" || *key == "startTimecode")
          << *key;

    // A frame is named instead of the folder, because a job for the folder would take the first
    // sequence by name for each row. Frame 1001 of e_holed is intact, yet its job is refused for
    // frame 1002.
    const std::string frame = (shot / sequence::test::studio_frame_name(e.pattern, 1001)).string();
    const auto job = post_json("/transcode-sequence", {{"path", frame}, {"playlist_id", "p"}});
    if (e.error.is_null()) {
      EXPECT_EQ(job.status, 200) << job.body;
    } else {
      EXPECT_EQ(job.status, 400) << job.body;
      EXPECT_EQ(job.json()["detail"], e.error);
    }
  }
}

TEST_F(ApiTest, StudioConfigIsListedAndItsNamesAreChecked) {
  if (!sequence::color_management_available()) GTEST_SKIP() << sequence::NO_COLOR_MANAGEMENT;
  const fs::path shot = home.path() / "shot";
  fs::create_directories(shot);
  // EXR frames are read by the service at the request: real ones.
  for (int n = 1; n <= 3; ++n)
    sequence::test::write_exr(shot / fmt::format("plate_acescg.{:04}.exr", n), sequence::test::ExrTestPart{});
  // These PNG placeholders give the folder a second sequence that no file rule matches, so the
  // default role can be seen at work.
  touch_frames(shot, "paint.", 1, 3, ".png");
  // Naming a plate frame keeps the paint sequence, which sorts first in this folder, from being
  // picked for the job.
  const auto transcode = [&](const Json& settings) {
    return post_json(
        "/transcode-sequence",
        {{"path", (shot / "plate_acescg.0001.exr").string()}, {"playlist_id", "p"}, {"settings", settings}});
  };

  // No config: nothing to list, no per-sequence choice, and names cannot be used.
  EXPECT_EQ(http_request(port(), "GET", "/sequence/colorspaces").body, R"({"config":null})");
  const Json plain = post_json("/detect-sequence", {{"path", shot.string()}}).json();
  EXPECT_FALSE(plain["sequences"][0].contains("ocioColorSpace"));
  // The display name would be valid with the config written below. Without a config the same name
  // is refused, and the problem points at the display.
  const auto without = transcode({{"display", "sRGB - Display"}});
  ASSERT_EQ(without.status, 422) << without.body;
  EXPECT_EQ(without.json()["detail"][0]["loc"], Json::array({"body", "settings", "display"}));

  const fs::path config = sequence::test::write_test_ocio_config(home.path() / "ocio");
  // From here on the service works with the studio config; the checks above depend on it not being
  // set yet.
  ASSERT_EQ(
      http_request(port(), "PUT", "/settings", {}, Json({{"ocioConfig", config.string()}}).dump()).status,
      200);
  const Json listed = http_request(port(), "GET", "/sequence/colorspaces").json();
  EXPECT_EQ(listed["config"], config.string());
  std::vector<std::string> names;
  for (const Json& space : listed["colorSpaces"]) names.push_back(space["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "ACEScg"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Cineon"), names.end());
  EXPECT_EQ(listed["colorSpaces"][0].size(), 3u);  // name, family, description
  EXPECT_EQ(listed["displays"][0]["name"], "Rec.1886 Rec.709 - Display");
  EXPECT_EQ(listed["displays"][0]["views"][0], "ACES 1.0 - SDR Video");
  // The defaults are the first display and its first view, as the two checks above read them from
  // the same listing.
  EXPECT_EQ(listed["defaults"],
            Json({{"display", "Rec.1886 Rec.709 - Display"}, {"view", "ACES 1.0 - SDR Video"}}));

  // Each sequence says which space its frames would be read in.
  const Json detected = post_json("/detect-sequence", {{"path", shot.string()}}).json();
  ASSERT_EQ(detected["sequences"].size(), 2u);
  // "paint" sorts before "plate", which is why the sequence written second comes first.
  EXPECT_EQ(detected["sequences"][0]["pattern"], "paint.%04d.png");
  EXPECT_EQ(detected["sequences"][0]["ocioColorSpace"], "ACES2065-1");  // the default role
  EXPECT_EQ(detected["sequences"][1]["ocioColorSpace"], "ACEScg");      // a file rule

  struct Case {
    Json settings;
    std::string key;  // of the refusal; empty: accepted
    std::string message_start;
  };
  // A value of the wrong type is "Invalid", while a name the config lacks is "Unknown". A view is
  // looked up under the chosen display, so the message names both. Settings without any colour
  // names are accepted.
  const Case cases[] = {
      {{{"inputColorSpace", "sRGB"}}, "inputColorSpace", "Unknown inputColorSpace 'sRGB' (valid: "},
      {{{"display", "P3"}},
       "display",
       "Unknown display 'P3' (valid: Rec.1886 Rec.709 - Display, sRGB - Display"},
      {{{"display", "sRGB - Display"}, {"view", "Film"}},
       "view",
       "Unknown view 'Film' for display 'sRGB - Display'"},
      {{{"inputColorSpace", 5}}, "inputColorSpace", "Invalid inputColorSpace: 5"},
      {{{"inputColorSpace", "ACES2065-1"}, {"display", "sRGB - Display"}, {"view", "ACES 1.0 - SDR Video"}},
       "",
       ""},
      {Json::object(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    const auto answer = transcode(c.settings);
    if (c.key.empty()) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      continue;
    }
    ASSERT_EQ(answer.status, 422) << answer.body;
    const Json problem = answer.json()["detail"][0];
    EXPECT_EQ(problem["loc"], Json::array({"body", "settings", c.key}));
    // The messages go on with the valid names from the config, so just their start is compared.
    EXPECT_TRUE(problem["msg"].get<std::string>().starts_with(c.message_start)) << problem["msg"];
  }

  // A config that cannot be read: the listing says why, and jobs are refused.
  write_file(config, "ocio_profile_version: 2\ncolorspaces: [unclosed\n");
  const Json broken = http_request(port(), "GET", "/sequence/colorspaces").json();
  EXPECT_EQ(broken["config"], config.string());
  EXPECT_FALSE(broken["error"].get<std::string>().empty());
  // The same empty settings were accepted a moment ago. The refusal is a 400 because the config is
  // at fault and no setting is.
  EXPECT_EQ(transcode(Json::object()).status, 400);
}

TEST_F(ApiTest, SequenceCodecsAndFormatsAreListed) {
  const Json codecs = http_request(port(), "GET", "/sequence/codecs").json()["codecs"];
  std::vector<std::string> keys;
  // Iterators are used because a plain range loop over a JSON object yields its values without the
  // keys. The order of the keys is part of the comparison.
  for (auto it = codecs.begin(); it != codecs.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"h264", "h265", "prores_lt", "prores_422", "prores_hq",
                                            "prores_4444", "dnxhd", "vp9"}));
  // Comparing the dumped text checks the order of the fields as well as their values.
  EXPECT_EQ(codecs["prores_4444"].dump(),
            R"({"name":"ProRes 4444","codec":"prores_4444","container":"mov",)"
            R"("description":"ProRes with alpha channel, compositing quality","supportsAlpha":true})");

  EXPECT_EQ(http_request(port(), "GET", "/sequence/formats").body,
            R"({"linear":[".exr",".hdr"],"log":[".cin",".dpx"],)"
            R"("standard":[".bmp",".jpeg",".jpg",".png",".tga",".tif",".tiff",".webp"],)"
            R"("audio":[".aac",".flac",".m4a",".mp3",".ogg",".wav"]})");
}

}  // namespace
}  // namespace vexmoor::testing
