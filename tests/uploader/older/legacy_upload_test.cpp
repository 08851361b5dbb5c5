// The legacy upload road against the stand-in media service and object
// storage: a whole upload (stored bytes, record patch, confirmation, progress,
// messages), the roads without a transcoded URL, the entry's playlist and fps
// rules, the Content-Type rule of the transfer, the record update's own
// answers, the missing token, and refusals on every step.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "config/settings.hpp"
#include "support/checks.hpp"
#include "support/media_peer.hpp"
#include "transcoder/probe.hpp"
#include "transcoder/transcoder_test_support.hpp"
#include "uploader/http_client.hpp"
#include "uploader/older/legacy_upload.hpp"
#include "uploader/upload_road_fixture.hpp"
#include "uploader/uploader_test_support.hpp"

namespace vexmoor::uploader::test {
namespace {

namespace fs = std::filesystem;
using vexmoor::testing::expect_failure;
namespace tt = vexmoor::transcoder::test;
namespace lu = vexmoor::uploader::legacy_upload;
using vexmoor::testing::MediaPeer;
using Keys = std::vector<std::string>;
using Reports = std::vector<std::pair<std::string, int>>;
using nlohmann::json;

// Plain substring search, so a pass says only that the part occurs somewhere in the text. An empty
// part is found in any text.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Everything written to std::cout while it lives.
class CoutCapture {
 public:
  // rdbuf() with an argument installs the new buffer and returns the old one, so a single call
  // both redirects std::cout and yields what the destructor needs. It relies on stream_ being
  // declared before before_: members are built in that order, and the buffer must exist when it is
  // installed.
  CoutCapture() : before_(std::cout.rdbuf(stream_.rdbuf())) {}
  // Runs before stream_ is destroyed, so std::cout never points at a dead buffer. Captures must
  // end in the reverse order of their creation, which block scope ensures, or an older buffer
  // would be put back too early.
  ~CoutCapture() { std::cout.rdbuf(before_); }
  // A copy would put the saved buffer back a second time, possibly in the middle of a later
  // capture.
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::string text() const { return stream_.str(); }

 private:
  // Must stay above before_, whose initializer uses this stream's buffer.
  std::ostringstream stream_;
  std::streambuf* before_;
};

class LegacyUploadTest : public UploadRoadTest {
 protected:
  // Runs the whole road once and returns its result; a failure passes through to the test as an
  // exception. Every stage report is appended to the reports member, which is not emptied here, so
  // a test that uploads more than once clears it between runs.
  lu::LegacyUploadResult upload(const fs::path& original, const std::string& transcoded,
                                const std::string& playlist = "") {
    StageProgress progress = [this](const std::string& stage, int percent) {
      reports.emplace_back(stage, percent);
    };
    // The closure and the progress callback borrow the arguments and the fixture by reference.
    // That holds because run_on_loop hands back the finished result, so the upload is over before
    // this frame ends.
    return tt::run_on_loop([&](asio::io_context& io) {
      return upload_with_legacy_api(io, original.string(), transcoded, "proj-1", playlist, progress);
    });
  }

  // Requests of one endpoint of the road ("media_create", "confirm_upload",
  // "update_upload", "generate_presigned_url"), oldest first.
  static json requests(const std::string& endpoint) {
    return peer().admin("GET", "/legacy/requests/" + endpoint).at("requests");
  }
  // The recorded body is text, parsed here as ordered_json so that the fields keep the order in
  // which they were sent. Plain json would sort them by name and the key order checks would prove
  // nothing. A request with an empty body cannot go through here, as parsing it throws.
  static nlohmann::ordered_json body_of(const json& request) {
    return nlohmann::ordered_json::parse(request.at("body").get<std::string>());
  }
  static json records() { return peer().admin("GET", "/legacy/records").at("records"); }
  // The peer opens the file itself, so the path is made absolute and does not depend on the
  // directory it runs in. The answer tells whether the object under the key is identical to the
  // file and describes what is stored.
  static json compare(const std::string& key, const fs::path& file) {
    return peer().admin("POST", "/compare", {{"key", key}, {"file", fs::absolute(file).string()}});
  }

  // Stage and percent pairs in the order the road reported them, added to by each upload() of the
  // test.
  Reports reports;
};

TEST_F(LegacyUploadTest, CompleteUploadStoresThreeFilesPatchesTheRecordAndConfirms) {
  // 307207 bytes, which the progress message rounds to 0.3 MB. Random bytes are no playable video,
  // so the 320x240 expected in the entry below can only have been read from the transcoded clip.
  const std::string original_bytes = random_bytes(300 * 1024 + 7);
  const fs::path original = make_file("source.mov", original_bytes);
  const fs::path transcoded = clip_named("clip_transcoded.mp4");
  const Json metadata = metadata_of(transcoded);
  ASSERT_EQ(metadata["width"], 320);
  // Uppercase on purpose: the entry has to carry the id as it was given, not a lowercased form.
  const std::string playlist = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  CoutCapture out;

  const lu::LegacyUploadResult result = upload(original, transcoded.string(), playlist);

  // Compared as a whole, so an extra, missing or reordered report fails. Each of the three
  // transfers reports 0 and 100, while creating the entry, making the thumbnail and confirming
  // only announce their start.
  const Reports expected_reports{{"creating_entry", 0},       {"uploading_original", 0},
                                 {"uploading_original", 100}, {"generating_thumbnail", 0},
                                 {"uploading_thumbnail", 0},  {"uploading_thumbnail", 100},
                                 {"uploading_transcoded", 0}, {"uploading_transcoded", 100},
                                 {"confirming", 0},           {"complete", 100}};
  EXPECT_EQ(reports, expected_reports);

  // One request at a time, in the road's order, each with token and JSON type.
  std::vector<std::pair<std::string, std::string>> calls;
  // Collects method and path of every API call. The expected list holds no storage transfers,
  // since those are read separately from proxy_requests().
  for (const auto& request : peer().media_requests()) {
    calls.emplace_back(request.method, request.path);
    EXPECT_EQ(request.headers.at("authorization"), "Bearer " + peer().token());
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
  }
  // The id is taken from the result to build the expected paths, and is itself checked further
  // down against the service's answer to the create call.
  const std::string upload_id = result.upload_id.get<std::string>();
  const std::vector<std::pair<std::string, std::string>> expected_calls{
      {"POST", "/api/v1/media/create"},
      {"POST", "/api/v1/uploads/generate-presigned-url/" + upload_id},
      {"PATCH", "/api/v1/uploads/" + upload_id},
      {"POST", "/api/v1/uploads/confirm-upload/" + upload_id}};
  EXPECT_EQ(calls, expected_calls);

  const json create = requests("media_create").at(0);
  const auto entry = body_of(create);
  EXPECT_EQ(keys_of(entry), (Keys{"filename", "projectid", "width", "height", "fps", "size", "playlistid"}));
  EXPECT_EQ(entry["filename"], "source.mov");
  EXPECT_EQ(entry["projectid"], "proj-1");
  EXPECT_EQ(entry["width"], 320);
  EXPECT_EQ(entry["height"], 240);
  // The entry takes a whole number cut toward zero, so a clip of 29.97 frames per second would be
  // sent as 29.
  EXPECT_EQ(entry["fps"], static_cast<std::int64_t>(std::trunc(metadata["fps"].get<double>())));
  EXPECT_EQ(entry["size"], original_bytes.size());
  EXPECT_EQ(entry["playlistid"], playlist);
  EXPECT_EQ(requests("confirm_upload").at(0).at("body"), "") << "the confirmation carries no body";
  const auto patch = body_of(requests("update_upload").at(0));
  EXPECT_EQ(keys_of(patch),
            (Keys{"transcoded_url", "file_status", "transcoded_format", "transcoded_resolution", "codec"}));
  EXPECT_EQ(patch["file_status"], "ready");
  EXPECT_EQ(patch["transcoded_format"], metadata["format"]);
  EXPECT_EQ(patch["transcoded_resolution"], "320x240");
  EXPECT_EQ(patch["codec"], metadata["codec"]);
  // The key asked for is the transcoded file's name under the _transcoded/ prefix, without its
  // local directory.
  EXPECT_EQ(
      body_of(requests("generate_presigned_url").at(0)),
      (nlohmann::ordered_json{{"file_key", "_transcoded/clip_transcoded.mp4"}, {"file_type", "video/mp4"}}));

  const json all = records();
  ASSERT_EQ(all.size(), 1u);
  const json& record = all[0];
  EXPECT_TRUE(record.at("confirmed").get<bool>());
  EXPECT_EQ(record.at("updates"), 1);
  // The record is patched with the storage key issued for the transcoded file, not with the
  // presigned URL, which is good only for the transfer.
  EXPECT_EQ(record.at("transcoded_url"), record.at("keys").at(0).at("s3_key"));
  EXPECT_TRUE(compare(record.at("media_key"), original).at("identical").get<bool>());
  EXPECT_TRUE(compare(record.at("keys").at(0).at("s3_key"), transcoded).at("identical").get<bool>());
  // The thumbnail is made during the upload and its local file is gone afterwards, so there is
  // nothing to compare it with. The transcoded clip merely fills the file argument; only the
  // stored size is looked at.
  EXPECT_GT(compare(record.at("thumbnail_key"), transcoded).at("stored").at("size").get<int>(), 0);
  EXPECT_FALSE(fs::exists(scratch() / "clip_transcoded_thumb.webp")) << "the thumbnail is deleted once sent";

  // The .mov goes up as MP4 video, the thumbnail as WebP, each whole with its length.
  const auto puts = peer().proxy_requests();
  ASSERT_EQ(puts.size(), 3u);
  // Transfers in the order they must arrive: media file, thumbnail, transcoded file. A size of 0
  // means the length is not known to the test and is skipped below, which applies to the generated
  // thumbnail.
  const std::pair<std::string, std::uint64_t> expected_puts[] = {
      {"video/mp4", original_bytes.size()}, {"image/webp", 0}, {"video/mp4", fs::file_size(transcoded)}};
  for (std::size_t i = 0; i < puts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(puts[i].method, "PUT");
    EXPECT_EQ(puts[i].status, 200);
    EXPECT_EQ(puts[i].headers.at("content-type"), expected_puts[i].first);
    if (expected_puts[i].second) {
      EXPECT_EQ(puts[i].headers.at("content-length"), std::to_string(expected_puts[i].second));
    }
  }

  // The answer the service really gave to the create call is the reference for the result. Two
  // names change on the way: mediaid becomes task_id and upload_url becomes media_url.
  const json answer = json::parse(create.at("answer").get<std::string>());
  EXPECT_EQ(result.task_id, answer.at("mediaid"));
  EXPECT_EQ(result.upload_id, answer.at("upload_id"));
  EXPECT_EQ(result.media_url, answer.at("upload_url"));
  EXPECT_EQ(result.thumbnail_url, answer.at("thumbnail_url"));
  EXPECT_EQ(result.transcoded_url, record.at("transcoded_url"));
  EXPECT_EQ(keys_of(result.to_json()),
            (Keys{"task_id", "upload_id", "media_url", "thumbnail_url", "transcoded_url"}));

  const std::string text = out.text();
  const std::string task_id = result.task_id.get<std::string>();
  // Each text is searched for on its own, so neither the order of the messages nor further output
  // between them is checked. The plain literals are wrapped in std::string because all elements of
  // the braced list must have one type.
  for (const std::string& line :
       {std::string("\n[Upload] 📤 Starting upload process\n"),
        std::string("[Upload] Creating media entry on server...\n"),
        "[Upload] ✅ Created media entry: task_id=" + task_id + "\n",
        std::string("[Upload] Uploading source.mov (0.3 MB)...\n[Upload] Using Content-Type: video/mp4\n"),
        "[Upload] Presigned URL: " + peer().proxy_url() + "/vexmoor-media/uploads/" + upload_id +
            "/source.mov...\n",
        std::string("[Upload] Upload complete: source.mov\n"), std::string("[Upload] ✅ Upload confirmed\n"),
        "[Upload] ✅ All uploads complete - Task ID: " + task_id + "\n"}) {
    EXPECT_TRUE(contains(text, line)) << "missing: " << line << "\nin:\n" << text;
  }
  // X-Amz- starts the names of the signature parameters in a presigned S3 URL's query. The message
  // with the URL must therefore show none of that query.
  EXPECT_FALSE(contains(text, "X-Amz-")) << "presigned credentials stay out of the messages";
}

// A presigned URL can be bound to a Content-Type, and a transfer with another type is then
// refused. Since the road sends a .mov as video/mp4, it has to ask for the URL with that same type
// rather than video/quicktime.
TEST_F(LegacyUploadTest, TranscodedMovUrlIsAskedForTheTypeThePutSends) {
  const fs::path original = clip_named("take.mp4");
  const fs::path transcoded = clip_named("take_transcoded.mov");
  const lu::LegacyUploadResult result = upload(original, transcoded.string());
  EXPECT_FALSE(result.transcoded_url.is_null());
  EXPECT_EQ(body_of(requests("generate_presigned_url").at(0)).at("file_type"), "video/mp4");
  const auto puts = peer().proxy_requests();
  ASSERT_EQ(puts.size(), 3u);
  // Index 2 is the transcoded file, after the media file and the thumbnail.
  EXPECT_EQ(puts[2].headers.at("content-type"), "video/mp4");
}

TEST_F(LegacyUploadTest, WithoutATranscodedTargetTheRecordIsLeftAndTheUploadStillConfirms) {
  const fs::path original = clip_named("take.mp4");
  const fs::path transcoded = clip_named("take_transcoded.mp4");
  // url_requests is the number of times the road should ask for a transcoded URL. It also decides
  // which stage reports are expected, because the transcoded stage is announced only when the road
  // gets as far as asking.
  struct Case {
    const char* name;
    std::string transcoded;
    std::function<void()> inject;
    std::size_t url_requests;
  };
  // The first two cases stop before the request, as there is no file to send. The last two make
  // the request and get nothing usable back; all four must leave the record unpatched and still
  // confirm.
  const Case cases[] = {
      {"no transcoded path", "", [] {}, 0},
      {"missing transcoded file", (scratch() / "missing.mp4").string(), [] {}, 0},
      {"URL refused", transcoded.string(),
       [] { peer().override_answer("generate_presigned_url", 500, "no space"); }, 1},
      {"URL answer not JSON", transcoded.string(),
       [] { peer().override_answer("generate_presigned_url", 200, "<html>"); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below count exact totals and read record 0, so each case needs a peer without
    // leftovers. The fault is injected after the reset so that it belongs to this case.
    peer().reset();
    reports.clear();
    c.inject();

    const lu::LegacyUploadResult result = upload(original, c.transcoded);

    EXPECT_TRUE(result.transcoded_url.is_null());
    EXPECT_FALSE(result.thumbnail_url.is_null());
    EXPECT_EQ(requests("generate_presigned_url").size(), c.url_requests);
    EXPECT_TRUE(requests("update_upload").empty());
    EXPECT_EQ(requests("confirm_upload").size(), 1u);
    EXPECT_EQ(peer().proxy_requests().size(), 2u) << "media file and thumbnail only";
    const json record = records().at(0);
    EXPECT_TRUE(record.at("confirmed").get<bool>());
    // The status was never patched to ready, although the upload is confirmed.
    EXPECT_EQ(record.at("file_status"), "pending");
    EXPECT_TRUE(compare(record.at("media_key"), original).at("identical").get<bool>());
    const bool asked = c.url_requests > 0;
    EXPECT_EQ(
        std::count(reports.begin(), reports.end(), std::pair<std::string, int>{"uploading_transcoded", 0}),
        asked ? 1 : 0);
    // The last two reports are confirming and complete, so the third from the end is the last one
    // before confirmation. If the URL was asked for, that is the transcoded stage stuck at 0 with
    // no 100 after it; otherwise it is the finished thumbnail.
    EXPECT_EQ(reports.at(reports.size() - 3),
              (std::pair<std::string, int>{asked ? "uploading_transcoded" : "uploading_thumbnail",
                                           asked ? 0 : 100}));
    EXPECT_EQ(reports.back(), (std::pair<std::string, int>{"complete", 100}));
  }
}

TEST_F(LegacyUploadTest, EntrySendsAPlaylistOnlyWhenItIsAUuidAndAWholeFps) {
  // sent and warned are separate because there are three outcomes: a valid id is sent, an invalid
  // one is dropped with a warning, and an empty id or the word default is dropped silently.
  struct Case {
    std::string playlist;
    std::string fps;
    bool sent;
    bool warned;
    std::int64_t expected_fps;
  };
  // The braced and the undashed forms are known spellings of a UUID, yet both count as invalid
  // here. An fps text that is empty or not a number becomes 30; 59.94 becomes 59.
  const Case cases[] = {
      {"default", "30", false, false, 30},
      {"", "29.97", false, false, 29},
      {"pl-7", "", false, true, 30},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "abc", false, true, 30},
      {"0f8fad5bd9cb469fa16570867728950e", "59.94", false, true, 59},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "24", true, false, 24},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", " 23.976 ", true, false, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.playlist + " / " + c.fps);
    peer().reset();
    CoutCapture out;

    const Json answer = tt::run_on_loop([&](asio::io_context&) {
      return create_media_entry("clip.mp4", "proj-1", c.playlist, 1280, 720, c.fps, 1234);
    });

    EXPECT_TRUE(answer.contains("upload_url"));
    const auto body = body_of(requests("media_create").at(0));
    Keys expected_keys{"filename", "projectid", "width", "height", "fps", "size"};
    // The playlist key comes last when present. When it is not sent, the key is missing altogether
    // instead of being null or empty.
    if (c.sent) expected_keys.push_back("playlistid");
    EXPECT_EQ(keys_of(body), expected_keys);
    EXPECT_EQ(body["fps"], c.expected_fps);
    EXPECT_EQ(body["width"], 1280);
    EXPECT_EQ(body["size"], 1234);
    if (c.sent) {
      EXPECT_EQ(body["playlistid"], c.playlist);
    }
    const std::string warning =
        "[LegacyUpload] Warning: Invalid playlist_id '" + c.playlist + "', omitting from request\n";
    EXPECT_EQ(contains(out.text(), warning), c.warned) << out.text();
    // Looks for the bare word as well, so a warning with some other wording also fails the cases
    // that should stay silent.
    EXPECT_EQ(contains(out.text(), "Warning"), c.warned) << out.text();
  }
}

TEST(LegacyUploadRulesTest, FpsTextAndUuidForms) {
  // Valid numbers are cut toward zero, so -0.5 gives 0 where rounding down would give -1. Text
  // after the number (25fps), hexadecimal, nan, inf and values too large for the integer (1e300)
  // all fall back to 30, while surrounding spaces are accepted.
  const std::pair<const char*, std::int64_t> fps_cases[] = {
      {"30", 30},    {"29.97", 29}, {"-0.5", 0}, {"+25", 25},   {"1e2", 100}, {"", 30},     {"abc", 30},
      {"25fps", 30}, {"nan", 30},   {"inf", 30}, {"1e300", 30}, {" 50 ", 50}, {"0x1A", 30},
  };
  for (const auto& [text, fps] : fps_cases) EXPECT_EQ(lu::whole_fps(text), fps) << text;
  // The refused ids each break one rule: 35 characters, 37 characters, 36 characters with the
  // first dash one place too late, and a final letter that is no hex digit.
  const std::pair<const char*, bool> uuid_cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e1", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"", false},
  };
  for (const auto& [text, valid] : uuid_cases) EXPECT_EQ(lu::is_uuid(text), valid) << text;
  // This road's table is the full one without ProRes.
  EXPECT_EQ(lu::get_mime_type("a.prores"), "application/octet-stream");
  EXPECT_EQ(get_mime_type("a.prores"), "video/x-prores");
  // Only agreement between the two tables is checked, not a particular type. The names include an
  // uppercase extension and one that is nothing but a dot and an extension.
  for (const char* name : {"a.mov", "b.MTS", "c.png", "d.svg", "e.r3d", ".mp4"}) {
    EXPECT_EQ(lu::get_mime_type(name), get_mime_type(name)) << name;
  }
}

TEST_F(LegacyUploadTest, TransferSendsImageTypesAsTheyAreAndEverythingElseAsMp4) {
  // content_type is what the caller passes; without one the type is looked up from the file name.
  // sent_type is what has to reach storage in either case.
  struct Case {
    std::string file_name;
    std::optional<std::string> content_type;
    bool thumbnail_url;  // send to the entry's thumbnail URL (signed for WebP)
    std::string sent_type;
  };
  // An image type is kept whether it comes from the table or from the caller, and the caller's
  // wins: frame.jpg goes out as image/webp. Any other type is replaced, even an explicit
  // video/quicktime.
  const Case cases[] = {
      {"take.mov", std::nullopt, false, "video/mp4"},
      {"poster.PNG", std::nullopt, false, "image/png"},
      {"shot.r3d", std::nullopt, false, "video/mp4"},
      {"take.mov", std::string("video/quicktime"), false, "video/mp4"},
      {"frame.jpg", std::string("image/webp"), true, "image/webp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name + " " + c.content_type.value_or("(table)"));
    peer().reset();
    // 20000 bytes are about 0.02 MB, which is why the message is expected to say 0.0 MB.
    const std::string bytes = random_bytes(20000, 4);
    const fs::path file = make_file(c.file_name, bytes);
    const Json entry = tt::run_on_loop([&](asio::io_context&) {
      return create_media_entry(c.file_name, "proj-1", "", 1920, 1080, "30",
                                static_cast<std::int64_t>(bytes.size()));
    });
    const std::string url = entry.at(c.thumbnail_url ? "thumbnail_url" : "upload_url").get<std::string>();
    std::vector<int> percents;
    CoutCapture out;

    tt::run_on_loop([&](asio::io_context&) {
      return lu::upload_to_presigned_url(file.string(), url, c.content_type,
                                         [&](int percent) { percents.push_back(percent); });
    });

    const auto puts = peer().proxy_requests();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].headers.at("content-type"), c.sent_type);
    EXPECT_EQ(puts[0].status, 200);
    // The transfer itself reports only its end. The 0 that precedes it in a whole upload is
    // therefore not sent through this callback.
    EXPECT_EQ(percents, (std::vector<int>{100}));
    EXPECT_TRUE(compare(puts[0].key, file).at("identical").get<bool>());
    EXPECT_TRUE(contains(out.text(), "[Upload] Uploading " + c.file_name +
                                         " (0.0 MB)...\n[Upload] Using Content-Type: " + c.sent_type + "\n"))
        << out.text();
  }
}

TEST_F(LegacyUploadTest, TransferFailuresReachTheCallerWithoutASecondAttempt) {
  const fs::path file = make_file("take.mp4", random_bytes(50000, 6));
  // puts counts the transfers that reached storage, including failed ones. A value of 1 is what
  // proves that nothing was tried again.
  struct Case {
    const char* name;
    bool with_url;
    std::string path;
    std::function<void()> inject;
    std::string message;  // empty: a request error with libcurl's message
    std::size_t puts;
  };
  // The first case lacks both the URL and the file, and the message names the URL, so the URL is
  // checked first. A refusal carries status and body in its message, as in 503 - slow down.
  const Case cases[] = {
      {"no URL, no file", false, (scratch() / "missing.mp4").string(), [] {}, "No presigned URL provided", 0},
      {"storage refuses", true, file.string(),
       [] {
         MediaPeer::Fault fault = MediaPeer::Fault::answer(503);
         fault.body = "slow down";
         peer().add_single_fault(fault);
       },
       "Upload failed: 503 - slow down", 1},
      {"connection cut", true, file.string(),
       [] { peer().add_single_fault(MediaPeer::Fault::cut_after(1000)); }, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().reset();
    std::string url;
    if (c.with_url) {
      // The entry is created before the fault is injected, which leaves the single fault for the
      // transfer under test.
      url = tt::run_on_loop([&](asio::io_context&) {
              return create_media_entry("take.mp4", "proj-1", "", 1920, 1080, "30", 50000);
            })
                .at("upload_url")
                .get<std::string>();
    }
    c.inject();
    std::vector<int> percents;
    try {
      tt::run_on_loop([&](asio::io_context&) {
        return lu::upload_to_presigned_url(c.path, url, std::nullopt, [&](int p) { percents.push_back(p); });
      });
      ADD_FAILURE() << "no failure";
    } catch (const RuntimeFailure& e) {
      // The wording of a libcurl error is not fixed, so for a cut connection only the exception
      // type is checked.
      if (c.message.empty()) {
        EXPECT_NE(dynamic_cast<const HttpRequestError*>(&e), nullptr) << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    // 100 may be reported only after storage has accepted the file, so a failed transfer reports
    // nothing.
    EXPECT_TRUE(percents.empty());
    EXPECT_EQ(peer().proxy_requests().size(), c.puts);
  }

  // A file that is not there fails as a file failure once there is a URL.
  expect_failure<FileNotFoundFailure>(
      [&] {
        // Nothing needs to listen at this URL: the missing file has to be noticed before a
        // connection matters, or the failure would be a request error instead.
        tt::run_on_loop([&](asio::io_context&) {
          return lu::upload_to_presigned_url((scratch() / "gone.mp4").string(), "http://127.0.0.1:9/x");
        });
      },
      "File not found: " + (scratch() / "gone.mp4").string());
}

TEST_F(LegacyUploadTest, RecordUpdateAnswersForItselfWithoutFieldsAndOnRefusal) {
  // One entry serves all cases. The loop below therefore clears only the recorded requests and
  // does not reset the peer, which keeps upload_id pointing at an existing record.
  const Json entry = tt::run_on_loop(
      [&](asio::io_context&) { return create_media_entry("clip.mp4", "proj-1", "", 1920, 1080, "30", 10); });
  const std::string upload_id = entry.at("upload_id").get<std::string>();
  using Fields = std::vector<std::optional<std::string>>;  // the five fields in order
  struct Case {
    const char* name;
    Fields fields;
    std::function<void()> inject;
    Keys sent;  // body keys; empty: no request
    std::string answer_key;
    std::string output;
  };
  // An empty string counts as not given, just like nullopt: of nothing, ready, empty, nothing and
  // h264 only file_status and codec are sent. A 202 is a success whose body is returned, while a
  // 500 does not throw but comes back as an error object with a warning.
  const Case cases[] = {
      {"nothing given", Fields(5), [] {}, {}, "message", ""},
      {"all empty", Fields(5, std::string()), [] {}, {}, "message", ""},
      {"some given",
       {std::nullopt, "ready", "", std::nullopt, "h264"},
       [] {},
       {"file_status", "codec"},
       "upload_id",
       ""},
      {"accepted later",
       {"k"},
       [] { peer().override_answer("update_upload", 202, "{\"queued\":true}"); },
       {"transcoded_url"},
       "queued",
       ""},
      {"refused",
       {"k", "ready"},
       [] { peer().override_answer("update_upload", 500, "db down"); },
       {"transcoded_url", "file_status"},
       "error",
       "[Upload] Warning: Failed to update transcoded URL: 500\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().clear_requests();
    c.inject();
    Fields f = c.fields;
    // Cases may list only their leading fields; the rest become nullopt, so {"k"} gives just
    // transcoded_url.
    f.resize(5);
    CoutCapture out;

    const Json answer = tt::run_on_loop(
        [&](asio::io_context&) { return update_upload_record(upload_id, f[0], f[1], f[2], f[3], f[4]); });

    const json sent = requests("update_upload");
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
      // With no field to send, the answer is made up locally and no request goes out.
      EXPECT_EQ(answer, (Json{{"message", "No updates provided"}}));
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(keys_of(body_of(sent[0])), c.sent);
      EXPECT_TRUE(answer.contains(c.answer_key)) << answer.dump();
    }
    if (c.answer_key == "error") {
      EXPECT_EQ(answer, (Json{{"error", "db down"}}));
    }
    // Compared exactly, so the cases with an empty expectation must write nothing at all.
    EXPECT_EQ(out.text(), c.output);
  }
}

TEST_F(LegacyUploadTest, WithoutATokenEveryRequestFailsBeforeLeavingTheMachine) {
  const fs::path original = make_file("source.mp4", "bytes");
  using Call = std::function<void()>;
  // The update without fields is listed because it would send no request anyway: it still has to
  // fail, so the token is checked before the fields. The whole upload must stay last, since the
  // check on reports after the loop reads what it left.
  const std::pair<const char*, Call> calls[] = {
      {"create",
       [] { tt::run_on_loop([](asio::io_context&) { return create_media_entry("a.mp4", "p", ""); }); }},
      {"confirm", [] { tt::run_on_loop([](asio::io_context&) { return confirm_upload("u"); }); }},
      {"update", [] { tt::run_on_loop([](asio::io_context&) { return update_upload_record("u", "k"); }); }},
      {"update without fields",
       [] { tt::run_on_loop([](asio::io_context&) { return update_upload_record("u"); }); }},
      {"transcoded URL",
       [] {
         tt::run_on_loop(
             [](asio::io_context&) { return lu::get_transcoded_presigned_url("u", "a.mp4", "video/mp4"); });
       }},
      {"whole upload", [&] { upload(original, ""); }},
  };
  for (const std::optional<std::string>& token :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    env_.set("AUTH_TOKEN", token);
    // Drops the settings already loaded, so that the changed AUTH_TOKEN takes effect. An unset and
    // an empty token must behave alike.
    config::reset_settings_for_tests();
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(name) + (token ? " (empty token)" : " (no token)"));
      reports.clear();
      expect_failure<InvalidValueFailure>(call, "Authentication token not available");
    }
    // Cleared before every call, reports now holds only what the whole upload added: it announced
    // the entry and got no further.
    EXPECT_EQ(reports, (Reports{{"creating_entry", 0}}));
  }
  EXPECT_TRUE(peer().media_requests().empty());
  EXPECT_TRUE(peer().proxy_requests().empty());
}

TEST_F(LegacyUploadTest, RefusalsEndTheUploadOrAreOnlyReported) {
  const fs::path original = clip_named("take.mp4");
  const fs::path transcoded = clip_named("take_transcoded.mp4");
  // Either failure is set and the upload must throw exactly that text, or it is empty and the
  // upload must finish, with output naming the warning it wrote. puts includes refused transfers.
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string failure;  // empty: the upload completes
    std::string output;   // a message the road writes
    std::size_t puts;
  };
  // The counts show how far the road got. A refused media file stops it at 1, and a transcoded
  // answer without presigned_url at 2, unlike a refused URL request, which only skips the
  // transcoded file. Without a thumbnail URL the media and transcoded files still go up, also 2.
  const Case cases[] = {
      {"entry refused", [] { peer().override_answer("media_create", 503, "down"); },
       "Failed to create media entry: 503 - down", "", 0},
      {"entry without media URL",
       [] {
         peer().override_answer("media_create", std::nullopt, std::nullopt, json::object(), {"upload_url"});
       },
       "No presigned URL provided", "", 0},
      {"media file refused",
       [] {
         MediaPeer::Fault fault = MediaPeer::Fault::answer(500);
         fault.body = "disk full";
         peer().add_single_fault(fault);
       },
       "Upload failed: 500 - disk full", "", 1},
      {"transcoded target without URL",
       [] {
         peer().override_answer("generate_presigned_url", std::nullopt, std::nullopt, json::object(),
                                {"presigned_url"});
       },
       "No presigned URL provided", "", 2},
      {"confirmation refused", [] { peer().override_answer("confirm_upload", 500, "later"); },
       "Failed to confirm upload: 500 - later", "", 3},
      {"entry without thumbnail URL",
       [] {
         peer().override_answer("media_create", std::nullopt, std::nullopt, json::object(),
                                {"thumbnail_url"});
       },
       "", "[Upload] Warning: Thumbnail failed: No presigned URL provided\n", 2},
      {"record update refused", [] { peer().override_answer("update_upload", 500, "x"); }, "",
       "[Upload] Warning: Failed to update transcoded URL: 500\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().reset();
    reports.clear();
    c.inject();
    CoutCapture out;
    // Stays empty when the upload throws, which is how the checks at the end tell a finished
    // upload from a failed one.
    std::optional<lu::LegacyUploadResult> result;
    try {
      result = upload(original, transcoded.string());
      EXPECT_TRUE(c.failure.empty()) << "no failure";
    } catch (const RuntimeFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.failure);
    }
    EXPECT_EQ(peer().proxy_requests().size(), c.puts);
    if (!c.output.empty()) {
      EXPECT_TRUE(contains(out.text(), c.output)) << out.text();
    }
    // Holds for every case, so the local thumbnail must be gone even when sending it failed or a
    // later step ended the upload.
    EXPECT_FALSE(fs::exists(scratch() / "take_transcoded_thumb.webp"));
    if (result) {
      EXPECT_EQ(reports.back(), (std::pair<std::string, int>{"complete", 100}));
      EXPECT_TRUE(records().at(0).at("confirmed").get<bool>());
      // Set even when the record update was refused: the file is stored by then, and the refusal
      // costs only a warning.
      EXPECT_FALSE(result->transcoded_url.is_null());
      // The thumbnail URL is null exactly in the case that expects the thumbnail warning, so a
      // thumbnail that was not sent is not presented as available.
      EXPECT_EQ(result->thumbnail_url.is_null(), c.output.find("Thumbnail") != std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vexmoor::uploader::test
