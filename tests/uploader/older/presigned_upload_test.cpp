// The playlist road against the stand-in media service and object storage:
// a job's files and their media record, the size threshold between a single
// URL and a multipart upload (both really stored), the part rules of this
// road, failure texts, the token, the frame-rate text and the MIME table.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "config/settings.hpp"
#include "support/media_peer.hpp"
#include "transcoder/probe.hpp"
#include "transcoder/transcoder_test_support.hpp"
#include "uploader/older/multipart_upload.hpp"
#include "uploader/older/presigned.hpp"
#include "uploader/upload_road_fixture.hpp"
#include "uploader/upload_support.hpp"
#include "uploader/uploader_test_support.hpp"

namespace vexmoor::uploader::test {
namespace {

namespace fs = std::filesystem;
namespace tt = vexmoor::transcoder::test;
using vexmoor::testing::MediaPeer;
using OrderedJson = nlohmann::ordered_json;
using Keys = std::vector<std::string>;
using Reports = std::vector<std::pair<std::string, int>>;
using namespace std::chrono_literals;

// Every double quote goes, not just an outer pair. The argument is a copy, so the ETag recorded by
// the peer keeps its quotes while the bare text can be compared with what the completion request
// lists.
std::string unquoted(std::string etag) {
  std::erase(etag, '"');
  return etag;
}

// The helpers run one upload each and note its callbacks in the members at the end, which start
// empty in each test. A test that runs several cases has to clear them itself between runs.
class PresignedUploadTest : public UploadRoadTest {
 protected:
  // Requests to the media service whose path holds `fragment`, in order.
  static std::vector<MediaPeer::MediaRequest> requests_to(const std::string& fragment) {
    std::vector<MediaPeer::MediaRequest> out;
    for (auto& request : peer().media_requests()) {
      // The fragment may sit anywhere in the path, so a short one covers several calls:
      // "/uploads/" matches both the entry request and the signing request, which lets one empty
      // result rule out the whole single-URL road.
      if (request.path.find(fragment) != std::string::npos) out.push_back(std::move(request));
    }
    return out;
  }

  // The tests read three arrays from this answer: "uploads" for single transfers, "multipart" for
  // transfers in parts and "media" for the records created under a playlist.
  static nlohmann::json records() { return peer().admin("GET", "/presigned/records"); }

  // Whether storage holds exactly the bytes of `file` under `key`.
  static bool stored_as(const std::string& key, const fs::path& file) {
    const auto answer = peer().admin("POST", "/compare", {{"key", key}, {"file", file.string()}});
    // An answer without "identical" counts as not stored, so a changed reply makes the check fail
    // instead of passing unnoticed.
    return answer.value("identical", false);
  }

  // Runs a whole job: thumbnail, original, the transcoded file if its path is not empty, then the
  // media record. The result is the id taken from that record.
  Json upload_files(const fs::path& original, const std::string& transcoded) {
    StageProgress progress = [this](const std::string& stage, int percent) {
      reports.emplace_back(stage, percent);
      // The hook runs after the report is noted and before the upload goes on, so a test can
      // change settings at an exact point of the job.
      if (on_report) on_report(stage, percent);
    };
    return tt::run_on_loop([&](asio::io_context& io) {
      return multipart::upload_files(io, original.string(), transcoded, "pl-1", "proj-1", progress);
    });
  }

  // Sends one file through the size decision, so a small file takes the single URL. It needs no
  // stage names, just percentages.
  std::string upload_file(const fs::path& file) {
    TransferProgress progress = [this](int percent) { percents.push_back(percent); };
    return tt::run_on_loop([&](asio::io_context& io) {
      return multipart::upload_file(io, file.string(), "pl-1", "proj-1", progress);
    });
  }

  // Calls the multipart code directly and so passes by the size threshold. That lets a file of
  // 4000 bytes, or of little more than two parts, exercise the part rules without 50 MiB of data.
  std::string multipart_upload(const fs::path& file) {
    TransferProgress progress = [this](int percent) { percents.push_back(percent); };
    return tt::run_on_loop([&](asio::io_context&) {
      return multipart::multipart_upload(file.string(), file.filename().string(), "video/mp4",
                                         fs::file_size(file), "pl-1", "proj-1", progress);
    });
  }

  Reports reports;
  // Empty unless a test sets it, which is why the caller tests it first: calling an empty
  // std::function throws.
  std::function<void(const std::string&, int)> on_report;
  std::vector<int> percents;
};

TEST_F(PresignedUploadTest, StoresThumbnailOriginalAndTranscodedThenTheMediaRecord) {
  const fs::path original = clip_named("take.mov");
  const fs::path transcoded = clip_named("take_web.mp4");
  // The facts are probed from the transcoded clip but are expected in the record of both cases,
  // also the one that sends no transcoded file. Both clips must therefore agree in duration, size,
  // frame rate and codec.
  const Json metadata = tt::run_on_loop([&](asio::io_context& io) {
                          return transcoder::get_media_metadata(io, transcoded.string());
                        }).to_json();
  struct Case {
    const char* name;
    std::string transcoded;
    std::string thumbnail;  // made from the transcoded file when there is one
    Reports reports;
  };
  // A stage reports 0 when it starts and 100 when its file is stored. Making the thumbnail has a
  // start report but no end, and the media record has no stage at all.
  const Reports common{{"generating_thumbnail", 0},
                       {"uploading_thumbnail", 0},
                       {"uploading_thumbnail", 100},
                       {"uploading_original", 0},
                       {"uploading_original", 100}};
  Reports with_transcoded = common;
  with_transcoded.insert(with_transcoded.end(), {{"uploading_transcoded", 0}, {"uploading_transcoded", 100}});
  const Case cases[] = {{"transcoded", transcoded.string(), "take_web_thumb.webp", with_transcoded},
                        {"no transcoded", "", "take_thumb.webp", common}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().reset();
    // Without this the second case would be compared with the reports of both runs.
    reports.clear();
    ::testing::internal::CaptureStdout();
    const Json id = upload_files(original, c.transcoded);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(reports, c.reports);
    const bool has_transcoded = !c.transcoded.empty();
    // Three uploads are the thumbnail, the original and the transcoded file, in that order. The
    // checks below rely on it: index 0 is the thumbnail and index 1 the original in both cases.
    const std::size_t files = has_transcoded ? 3 : 2;

    // Every file, the thumbnail too, gets a VIDEO entry with the probed facts.
    const auto entries = requests_to("/uploads/entry-datas");
    ASSERT_EQ(entries.size(), files);
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.path, "/api/v1/uploads/entry-datas?media_type=VIDEO");
      EXPECT_EQ(entry.headers.at("authorization"), "Bearer " + peer().token());
      // The bodies are read as ordered JSON, so these comparisons fix the order of the members as
      // well as their names.
      EXPECT_EQ(keys_of(entry.json()), (Keys{"items", "project_id", "playlist_id"}));
      EXPECT_EQ(keys_of(entry.json()["items"].at(0)), (Keys{"file_name", "width", "height", "fps"}));
    }
    const OrderedJson original_item = entries[1].json()["items"][0];
    // The frame rate travels as text and keeps its decimal, "25.0", while width and height are
    // numbers.
    EXPECT_EQ(original_item,
              (OrderedJson{{"file_name", "take.mov"}, {"width", 320}, {"height", 240}, {"fps", "25.0"}}));
    EXPECT_EQ(entries[0].json()["items"][0]["file_name"], c.thumbnail);

    // The thumbnail is not a video type of this road: announced and sent as
    // octet-stream.
    const auto signs = requests_to("/uploads/generate-presigned-url/");
    ASSERT_EQ(signs.size(), files);
    EXPECT_EQ(signs[0].json()["file_type"], "application/octet-stream");
    EXPECT_EQ(signs[1].json()["file_type"], "video/quicktime");
    // The type announced when the URL was signed and the type sent with the PUT have to agree, so
    // both sides are checked for the same two files.
    const auto puts = peer().single_requests();
    ASSERT_EQ(puts.size(), files);
    EXPECT_EQ(puts[0].headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(puts[1].headers.at("content-type"), "video/quicktime");
    // The job makes the thumbnail as a local file and must not leave it in the scratch directory
    // once it has been uploaded.
    EXPECT_FALSE(fs::exists(scratch() / c.thumbnail));

    const auto made = requests_to("/playlists/");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].path, "/api/v1/playlists/pl-1/media");
    const OrderedJson body = made[0].json();
    EXPECT_EQ(keys_of(body), (Keys{"name", "originalKey", "transcodedKey", "fileSize", "duration", "width",
                                   "height", "fps", "status", "thumbnailKey", "codec", "bitRate",
                                   "pixelFormat", "audioCodec", "audioSampleRate", "audioChannels"}));
    // The upload id is the last segment of the signing request's path. If that path ends in
    // "/generate-presigned-url/abc", the original's key has to be "uploads/abc/take.mov".
    const std::string upload_id = signs[1].path.substr(signs[1].path.rfind('/') + 1);
    EXPECT_EQ(body["originalKey"], "uploads/" + upload_id + "/take.mov");
    // The member is there in both cases; without a transcoded file it holds null. The key list
    // above would fail if it were left out.
    EXPECT_EQ(body["transcodedKey"].is_null(), !has_transcoded);
    EXPECT_EQ(body["name"], "take.mov");
    EXPECT_EQ(body["fileSize"], fs::file_size(original));
    EXPECT_EQ(body["status"], "ready");
    for (const char* key : {"duration", "width", "height", "fps", "codec"})
      EXPECT_EQ(body[key], metadata[key]) << key;

    const auto record = records().at("media").at(0);
    EXPECT_EQ(id.get<std::string>(), record.at("id").get<std::string>());
    // Storage is asked by the keys the service kept with the record, so this follows the record
    // down to the bytes and does not stop at the keys that were sent.
    const auto& stored = record.at("stored_keys");
    EXPECT_TRUE(stored_as(stored.at("originalKey").get<std::string>(), original));
    if (has_transcoded) {
      EXPECT_TRUE(stored_as(stored.at("transcodedKey").get<std::string>(), transcoded));
    }
    // Presence is all that can be tested here: the local thumbnail has been removed, so no file is
    // left to compare the stored one with.
    EXPECT_TRUE(stored.contains("thumbnailKey"));

    EXPECT_NE(out.find("[Upload] Video metadata: {"), std::string::npos) << out;
    EXPECT_NE(out.find("[Upload] Thumbnail uploaded: " + body["thumbnailKey"].get<std::string>() + "\n"),
              std::string::npos)
        << out;
  }
}

// The threshold itself still belongs to the single URL; one byte more starts a multipart upload.
// Each case then checks that the other road received no request.
TEST_F(PresignedUploadTest, FilesAboveFiftyMebibytesGoByMultipartUpload) {
  struct Case {
    std::uint64_t size;
    bool multipart;
    std::vector<int> percents;
  };
  // With 10 MiB parts, 52428801 bytes make five full parts and one of a single byte. The first
  // part is 19.99 percent and is cut to 19, five parts give 99.99 and so 99, and the sixth reaches
  // the full size but is held at 99. The final 100 comes after that.
  const Case cases[] = {
      {multipart::MULTIPART_THRESHOLD, false, {100}},
      {multipart::MULTIPART_THRESHOLD + 1, true, {19, 39, 59, 79, 99, 99, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    peer().reset();
    percents.clear();
    // Not a video: no frame size comes back, so the entry falls back to 1920x1080.
    const fs::path file = make_file("big.mp4", random_bytes(c.size, 11));
    // Stays true if each part request the peer has noted by the first percentage was answered with
    // 200. Progress on this road is counted in part order after the sending, which is why the list
    // of values above can be exact.
    bool parts_done_before_progress = true;
    TransferProgress progress = [&](int percent) {
      // An empty list marks the first report. The value is added after this check, so later
      // reports skip the look at the peer.
      if (percents.empty() && c.multipart) {
        for (const auto& put : peer().proxy_requests()) parts_done_before_progress &= put.status == 200;
      }
      percents.push_back(percent);
    };
    // The call is made here and not through the fixture's helper, because the helper's callback
    // just notes the value and could not look at the part requests.
    const std::string key = tt::run_on_loop([&](asio::io_context& io) {
      return multipart::upload_file(io, file.string(), "pl-1", "proj-1", progress);
    });

    EXPECT_EQ(percents, c.percents);
    const nlohmann::json state = records();
    if (!c.multipart) {
      const auto entries = requests_to("/uploads/entry-datas");
      ASSERT_EQ(entries.size(), 1u);
      const OrderedJson item = entries[0].json()["items"][0];
      EXPECT_EQ(item["width"], 1920);
      EXPECT_EQ(item["height"], 1080);
      const auto puts = peer().single_requests();
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ(puts[0].headers.at("content-length"), std::to_string(c.size));
      const auto& keys = state.at("uploads").at(0).at("keys");
      ASSERT_EQ(keys.size(), 1u);
      // The single road returns the service's "file_key", but the bytes are looked up under
      // "s3_key". On the multipart road the returned key itself finds the object.
      EXPECT_EQ(keys[0].at("file_key"), key);
      EXPECT_TRUE(stored_as(keys[0].at("s3_key").get<std::string>(), file));
      EXPECT_TRUE(requests_to("/multipart-upload/").empty());
    } else {
      EXPECT_TRUE(parts_done_before_progress);
      const auto initiates = requests_to("/multipart-upload/initiate");
      ASSERT_EQ(initiates.size(), 1u);
      EXPECT_EQ(initiates[0].json(), (OrderedJson{{"file_name", "big.mp4"},
                                                  {"content_type", "video/mp4"},
                                                  {"file_size", c.size},
                                                  {"project_id", "proj-1"},
                                                  {"playlist_id", "pl-1"}}));
      // Six requests for six parts also show that no part was sent twice.
      EXPECT_EQ(peer().proxy_requests().size(), 6u);
      // Five parts of 10 MiB cover 52428800 bytes, which leaves exactly one byte for part 6.
      EXPECT_EQ(peer().part_requests(6).at(0).bytes_received, 1u);
      EXPECT_EQ(key, state.at("multipart").at(0).at("file_key"));
      EXPECT_TRUE(state.at("multipart").at(0).at("completed").get<bool>());
      EXPECT_TRUE(stored_as(key, file));
      EXPECT_TRUE(requests_to("/uploads/").empty());
    }
  }
}

// Each of the three parts meets a different fault, so one transfer shows which answers this road
// accepts, which it repeats at once and which it repeats after a wait.
TEST_F(PresignedUploadTest, PartsAreNumberedByPlaceAndRetriedByThisRoadsRules) {
  peer().admin("POST", "/presigned/config", {{"bare_part_urls", true}});
  // Two full parts and one byte give three parts, the smallest file here that has a separate part
  // for each fault.
  const fs::path file = make_file("movie.mp4", random_bytes(2 * PART_SIZE + 1, 5));
  peer().add_part_fault(1, MediaPeer::Fault::stored_then(204));  // a success here
  peer().add_part_fault(2, MediaPeer::Fault::answer(500, 2));    // tried again at once
  peer().add_part_fault(3, MediaPeer::Fault::cut_after(0));      // tried again after 1 s

  const std::string key = multipart_upload(file);

  // The first part is 49.99 percent of the file and shows as 49. The second and third would give
  // 99.99 and 100, and both show as 99 until the upload has been completed.
  EXPECT_EQ(percents, (std::vector<int>{49, 99, 99, 100}));
  std::vector<std::size_t> attempts;
  for (const int n : {1, 2, 3}) attempts.push_back(peer().part_requests(n).size());
  // Part 1 counts as sent despite the 204, part 2 needs two refusals and a success, part 3 a
  // broken connection and a success.
  EXPECT_EQ(attempts, (std::vector<std::size_t>{1, 3, 2}));
  const auto second = peer().part_requests(2);
  // Two repeats fit into less than 900 ms, so neither can have waited the one second that follows
  // a broken connection.
  EXPECT_LT(second[2].received_ms - second[0].received_ms, 900.0);
  const auto third = peer().part_requests(3);
  // The lower bound proves the wait of one second. The upper one leaves room for a slow machine
  // but would catch a wait that had grown to three.
  EXPECT_GE(third[1].received_ms - third[0].received_ms, 1000.0);
  EXPECT_LT(third[1].received_ms - third[0].received_ms, 2500.0);
  for (const auto& put : peer().proxy_requests()) EXPECT_FALSE(put.has_header("content-type"));

  const auto completes = requests_to("/complete");
  ASSERT_EQ(completes.size(), 1u);
  const OrderedJson parts = completes[0].json().at("parts");
  ASSERT_EQ(parts.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    // The last request for a part is the one that was accepted, so its ETag belongs in the list.
    // Parts 2 and 3 had earlier attempts whose answers must not be used. Quotes are removed before
    // the ETag is listed.
    EXPECT_EQ(parts[n - 1],
              (OrderedJson{{"part_number", n}, {"etag", unquoted(peer().part_requests(n).back().etag)}}));
  }
  EXPECT_TRUE(stored_as(key, file));
}

TEST(MediaServiceAnswerTest, EmptyTextsCountAsNotGivenAndWrongTypesAreNamed) {
  using detail::first_given;
  // The names are tried in the order given. An empty text and a null are both passed over, and the
  // third answer shows that the first usable name wins when both hold a URL.
  const nlohmann::ordered_json answers[] = {
      {{"presigned_url", ""}, {"url", "https://s/real"}},
      {{"presigned_url", nullptr}, {"url", "https://s/real"}},
      {{"presigned_url", "https://s/real"}, {"url", "https://s/other"}},
  };
  for (const auto& answer : answers)
    EXPECT_EQ(first_given(answer, {"presigned_url", "url"}), "https://s/real");
  // A member named "" never stands in for a missing one.
  EXPECT_TRUE(first_given({{"", "https://s/x"}, {"url", ""}}, {"presigned_url", "url"}).is_null());

  const auto part =
      detail::listed_part({{"part_number", 2}, {"presigned_url", "https://s/2"}}, "part_number",
                          "presigned_url", "presigned_urls[1]", "Failed to initiate multipart upload");
  EXPECT_EQ(part.part_number, 2);
  EXPECT_EQ(part.url, "https://s/2");
  // A number in quotes and a fraction are both refused as part numbers, not converted. A missing
  // URL gets the same text as one of the wrong type, and the label names the entry's place in the
  // list.
  const std::pair<nlohmann::ordered_json, const char*> wrong[] = {
      {{{"part_number", "2"}, {"presigned_url", "https://s/2"}},
       "Failed to initiate multipart upload: presigned_urls[1].part_number is not a whole number"},
      {{{"part_number", 2.5}, {"presigned_url", "https://s/2"}},
       "Failed to initiate multipart upload: presigned_urls[1].part_number is not a whole number"},
      {{{"part_number", 2}, {"presigned_url", 7}},
       "Failed to initiate multipart upload: presigned_urls[1].presigned_url is not a URL"},
      {{{"part_number", 2}},
       "Failed to initiate multipart upload: presigned_urls[1].presigned_url is not a URL"},
      {nlohmann::ordered_json(12), "Failed to initiate multipart upload: presigned_urls[1] is not an object"},
  };
  for (const auto& [entry, message] : wrong) {
    try {
      detail::listed_part(entry, "part_number", "presigned_url", "presigned_urls[1]",
                          "Failed to initiate multipart upload");
      // This notes a failure without throwing, so the handler below cannot swallow it. An
      // exception of another type leaves the loop and fails the test.
      ADD_FAILURE() << "no failure: " << message;
    } catch (const RuntimeFailure& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// One table serves both roads: "multipart" picks the helper, and "completes" says how many
// completion requests the service may see. That is one when the completion itself is refused and
// zero for every earlier failure.
TEST_F(PresignedUploadTest, RefusalsFailWithTheirOwnTexts) {
  const fs::path small = make_file("clip.mp4", random_bytes(4000, 2));
  struct Case {
    const char* name;
    std::function<void()> inject;
    bool multipart;
    std::string message;
    std::size_t completes;
  };
  // Built outside the table because the body has to be set separately. The last case captures it
  // by reference, which holds since both live to the end of the test.
  MediaPeer::Fault denied = MediaPeer::Fault::answer(403);
  denied.body = "denied";
  const Case cases[] = {
      {"completion 201", [] { peer().override_answer("multipart_complete", 201, "created"); }, true,
       "Failed to complete multipart upload: 201 - created", 1},
      {"part refused thrice", [] { peer().add_part_fault(1, MediaPeer::Fault::answer(500, 3)); }, true,
       "Part 1 failed: 500", 0},
      {"no part URLs",
       [] {
         peer().override_answer("multipart_initiate", std::nullopt, std::nullopt,
                                {{"presigned_urls", nlohmann::json::array()}});
       },
       true, "Failed to initiate multipart upload", 0},
      {"initiate refused", [] { peer().override_answer("multipart_initiate", 503, "busy"); }, true,
       "Failed to initiate multipart upload: 503 - busy", 0},
      {"a part entry of the wrong type",
       [] {
         peer().override_answer(
             "multipart_initiate", std::nullopt, std::nullopt,
             {{"presigned_urls", nlohmann::json::array({nlohmann::json{{"part_number", "1"}}})}});
       },
       true, "Failed to initiate multipart upload: presigned_urls[0].part_number is not a whole number", 0},
      {"part URLs that do not cover the file",
       [] {
         // A file of 4000 bytes fits into part 1, so a list that starts at part 2 leaves all of it
         // without a URL. The transfer must stop before it sends anything.
         peer().override_answer(
             "multipart_initiate", std::nullopt, std::nullopt,
             {{"presigned_urls", nlohmann::json::array({nlohmann::json{
                                     {"part_number", 2}, {"presigned_url", "http://127.0.0.1:9/x"}}})}});
       },
       true, "The part URLs do not cover the file: 4000 bytes need 1 parts, part 1 has no URL", 0},
      {"entry refused", [] { peer().override_answer("entry_datas", 500, "down"); }, false,
       "Failed to create upload entry: 500 - down", 0},
      {"no items",
       [] {
         peer().override_answer("entry_datas", std::nullopt, std::nullopt,
                                {{"items", nlohmann::json::array()}});
       },
       false, "No upload entry created", 0},
      {"no upload_id",
       [] {
         peer().override_answer(
             "entry_datas", std::nullopt, std::nullopt,
             {{"items", nlohmann::json::array({nlohmann::json{{"file_name", "clip.mp4"}}})}});
       },
       false, "No upload_id in response", 0},
      {"no URL",
       [] {
         peer().override_answer("generate_presigned_url", std::nullopt, std::nullopt,
                                nlohmann::json::object(), {"presigned_url"});
       },
       false, "No upload URL received", 0},
      {"PUT refused", [&] { peer().add_single_fault(denied); }, false, "Upload failed: 403 - denied", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset first, then inject. The answers set by one case must be gone before the next: the "no
    // URL" case needs a good entry answer, which the case before it had replaced.
    peer().reset();
    c.inject();
    percents.clear();
    try {
      if (c.multipart) {
        multipart_upload(small);
      } else {
        upload_file(small);
      }
      ADD_FAILURE() << "no failure";
    } catch (const RuntimeFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Part values may come before a refused completion, never the end.
    EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 0);
    EXPECT_EQ(requests_to("/complete").size(), c.completes);
  }
}

TEST_F(PresignedUploadTest, TokenIsRequiredExceptByTheMediaRecord) {
  // The path names no program, so making the thumbnail fails while probing still works. The job
  // has to carry on with a warning, which the checks at the end look for.
  use_tools((scratch() / "no-ffmpeg").string(), tt::SYSTEM_FFPROBE);  // no thumbnail
  const fs::path original = make_file("source.mp4", random_bytes(2048));

  env_.set("AUTH_TOKEN", std::nullopt);
  // The settings have to be dropped after the variable is removed, or the upload would go on with
  // the token read earlier.
  config::reset_settings_for_tests();
  try {
    upload_file(original);
    ADD_FAILURE() << "no failure";
  } catch (const InvalidValueFailure& e) {
    EXPECT_STREQ(e.what(), "Authentication token not available");
  }
  // The token is checked before the first call, so not even an upload entry is left behind at the
  // service.
  EXPECT_TRUE(peer().media_requests().empty());

  // A token removed once the files are stored: the record goes out with an
  // empty one, and the service's refusal is the failure.
  config::get_settings().auth_token = peer().token();
  on_report = [](const std::string& stage, int percent) {
    // The entry and signing requests for the original need the token, so it may go no earlier than
    // this report. With no transcoded file, the media record is the next request.
    if (stage == "uploading_original" && percent == 100) config::get_settings().auth_token.reset();
  };
  // If nothing is thrown this text stays, and the comparison below fails with a readable value.
  std::string failure = "(none)";
  ::testing::internal::CaptureStdout();
  try {
    upload_files(original, "");
  } catch (const RuntimeFailure& e) {
    failure = e.what();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto made = requests_to("/playlists/");
  ASSERT_EQ(made.size(), 1u);
  // The peer's HTTP parser drops the trailing blank of "Bearer ".
  EXPECT_EQ(made[0].headers.at("authorization"), "Bearer");
  EXPECT_EQ(failure, "Failed to create media record: 401 - " + made[0].answer);
  EXPECT_NE(out.find("[Upload] Warning: Thumbnail generation failed: "), std::string::npos) << out;
  // The two "uploading_thumbnail" reports are missing because there was no thumbnail to send. The
  // original still goes through both of its reports.
  EXPECT_EQ(reports,
            (Reports{{"generating_thumbnail", 0}, {"uploading_original", 0}, {"uploading_original", 100}}));
}

TEST(PresignedUploadTextTest, FrameRateText) {
  struct Case {
    std::optional<double> fps;
    bool whole;
    const char* text;
  };
  // The flag, not the value, decides about the decimal: 25.0 without it gives "25.0", 24.0 with it
  // gives "24". Other rates are written with the digits needed to read the same double back. A
  // rate of zero or none becomes "30".
  const Case cases[] = {
      {25.0, false, "25.0"},     {30000.0 / 1001.0, false, "29.97002997002997"},
      {23.976, false, "23.976"}, {24.0, true, "24"},
      {0.0, false, "30"},        {std::nullopt, false, "30"},
  };
  for (const Case& c : cases) {
    transcoder::VideoInfo info;
    info.fps = c.fps;
    info.fps_is_whole = c.whole;
    EXPECT_EQ(multipart::fps_text(info), c.text);
  }
}

TEST(PresignedUploadTextTest, MimeTypesAreTheVideoRowsOnly) {
  // The extension alone decides, in any letter case. ".mp4" is a name without an extension, so it
  // falls to the default. So do ".mts" and ".vob", though they are video files too, and ".webp",
  // which is why thumbnails travel as octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"a.mp4", "video/mp4"},
      {"a.mov", "video/quicktime"},
      {"a.avi", "video/x-msvideo"},
      {"a.mkv", "video/x-matroska"},
      {"a.webm", "video/webm"},
      {"a.m4v", "video/x-m4v"},
      {"a.mpg", "video/mpeg"},
      {"a.mpeg", "video/mpeg"},
      {"a.wmv", "video/x-ms-wmv"},
      {"a.flv", "video/x-flv"},
      {"a.3gp", "video/3gpp"},
      {"a.mxf", "application/mxf"},
      {"a.ts", "video/mp2t"},
      {"a.prores", "video/x-prores"},
      {"/x/TAKE.MOV", "video/quicktime"},
      {"a.mts", "application/octet-stream"},
      {"a.vob", "application/octet-stream"},
      {"a.webp", "application/octet-stream"},
      {"a.jpg", "application/octet-stream"},
      {"a.r3d", "application/octet-stream"},
      {".mp4", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(presigned::get_mime_type(path), type) << path;
}

}  // namespace
}  // namespace vexmoor::uploader::test
