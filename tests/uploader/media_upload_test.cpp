// The media upload client against the stand-in media service and object
// storage: a job's three assets and what each request carries, the progress
// reports, a multipart asset, the missing-token, missing-file and
// thumbnail-failure roads, the choice of transfer, error answers, stalled
// peers, and the MIME type table.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "config/settings.hpp"
#include "support/checks.hpp"
#include "support/media_peer.hpp"
#include "transcoder/probe.hpp"
#include "transcoder/process.hpp"
#include "transcoder/transcoder_test_support.hpp"
#include "uploader/http_client.hpp"
#include "uploader/media_upload.hpp"
#include "uploader/upload_road_fixture.hpp"
#include "uploader/uploader_test_support.hpp"

namespace vexmoor::uploader::test {
namespace {

namespace fs = std::filesystem;
using vexmoor::testing::expect_failure;
namespace tt = vexmoor::transcoder::test;
using vexmoor::testing::MediaPeer;
using Keys = std::vector<std::string>;
using Reports = std::vector<std::pair<std::string, int>>;

using namespace std::chrono_literals;

// An id that isn't a string, such as the JSON null of an asset never stored, becomes an empty
// string. A comparison then fails as an ordinary mismatch instead of get throwing a type error.
std::string text_of(const Json& id) {
  return id.is_string() ? id.get<std::string>() : "";
}

// Runs the upload coroutines to their end on an event loop and keeps what their callbacks
// reported, so a test can act in the middle of an upload through on_report and check the record
// afterwards. Failures come out of upload_files and upload_asset as ordinary exceptions.
class MediaUploadTest : public UploadRoadTest {
 protected:
  // Runs a whole job. The recorded reports are not cleared here, so a test that uploads more than
  // once has to empty them between runs.
  UploadResult upload_files(const fs::path& original, const std::string& transcoded,
                            const std::string& project, std::optional<std::string> playlist) {
    // The report is stored before the hook runs, so a hook that changes the service's behaviour
    // can't lose the report that triggered it. The hook is tested first because calling an empty
    // std::function throws.
    StageProgress progress = [this](const std::string& stage, int percent) {
      reports.emplace_back(stage, percent);
      if (on_report) on_report(stage, percent);
    };
    return tt::run_on_loop([&](asio::io_context& io) {
      return upload_files_v2(io, original.string(), transcoded, project, playlist, progress);
    });
  }

  // Transfers a single asset under the fixed project "proj-1", without the thumbnail and metadata
  // steps of a full job. Metadata reaches the service only if the test passes it in.
  AssetUploadRecord upload_asset(const fs::path& file, AssetCategory category,
                                 std::optional<std::string> playlist = std::nullopt,
                                 std::optional<Json> meta_data = std::nullopt) {
    TransferProgress progress = [this](int percent) { percents.push_back(percent); };
    return tt::run_on_loop([&](asio::io_context&) {
      return upload_media_asset(file.string(), "proj-1", category, playlist, std::nullopt, meta_data,
                                progress);
    });
  }

  // The body of every request to one endpoint, in order.
  static std::vector<nlohmann::ordered_json> bodies(const std::string& endpoint) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& request : peer().media_requests(endpoint)) out.push_back(request.json());
    return out;
  }

  Reports reports;
  // Optional hook, called inside the upload at each stage report. Whatever it changes is in place
  // before the upload takes its next step.
  StageProgress on_report;
  std::vector<int> percents;
};

// The full road with all three assets. The source is random bytes while the transcoded file is a
// real clip, so any video metadata in the requests can only have come from the transcoded file.
TEST_F(MediaUploadTest, UploadsRawThumbnailAndTranscodedAsOneTask) {
  const std::string original_bytes = random_bytes(300 * 1024 + 7);
  const fs::path original = make_file("source.mov", original_bytes);
  const fs::path transcoded = clip_named("clip_transcoded.mp4");
  // The thumbnail's name comes from the stem of the file it previews: clip_transcoded.mp4 gives
  // clip_transcoded_thumb.webp, beside the clip.
  const fs::path thumbnail = scratch() / "clip_transcoded_thumb.webp";
  Json metadata = metadata_of(transcoded);
  // Pins the clip's real size before the upload. The confirms are later checked against the
  // literal 320 and 240, and a different clip should stop the test here rather than there.
  ASSERT_EQ(metadata["width"], 320);
  ASSERT_EQ(metadata["height"], 240);

  // How many confirms the service had seen when each stage reached 100.
  std::vector<std::size_t> confirms_at_100;
  // Counts the confirms at the moment of each 100, which the finished list of reports could no
  // longer show.
  on_report = [&](const std::string&, int percent) {
    if (percent == 100) confirms_at_100.push_back(peer().media_requests("confirm").size());
  };
  const UploadResult result = upload_files(original, transcoded.string(), "proj-1", "");

  // The whole sequence must match, so an extra intermediate percentage fails too. Generating the
  // thumbnail reports only its start; its end shows as the start of the thumbnail's upload.
  const Reports expected_reports{{"uploading_raw", 0},         {"uploading_raw", 100},
                                 {"generating_thumbnail", 0},  {"uploading_thumbnail", 0},
                                 {"uploading_thumbnail", 100}, {"uploading_transcoded", 0},
                                 {"uploading_transcoded", 100}};
  EXPECT_EQ(reports, expected_reports);
  // A stage reports 100 when its bytes are stored, before its own confirm is sent. RAW therefore
  // sees 0 confirms, the thumbnail sees RAW's 1, and the transcoded file sees 2, which also shows
  // that the assets go one after another.
  EXPECT_EQ(confirms_at_100, (std::vector<std::size_t>{0, 1, 2}));

  const auto assets = peer().assets();
  // The checks below index the assets by position, so a wrong count has to end the test instead of
  // reading past the end.
  ASSERT_EQ(assets.size(), 3u);
  const Keys categories{assets[0].category, assets[1].category, assets[2].category};
  EXPECT_EQ(categories, (Keys{"RAW", "THUMBNAIL", "TRANSCODED"}));
  EXPECT_EQ(peer().tasks().size(), 1u);
  for (const auto& asset : assets) {
    SCOPED_TRACE(asset.category);
    EXPECT_TRUE(asset.confirmed);
    EXPECT_EQ(asset.strategy, "SINGLE");
    EXPECT_EQ(asset.task_id, assets[0].task_id);
    EXPECT_EQ(asset.project_id, "proj-1");
    EXPECT_EQ(asset.playlist_id, std::nullopt);
  }
  EXPECT_TRUE(peer().compare_object(assets[0].asset_id, original).identical);
  EXPECT_TRUE(peer().compare_object(assets[2].asset_id, transcoded).identical);
  EXPECT_EQ(assets[1].file_name, thumbnail.filename().string());
  EXPECT_EQ(assets[1].content_type, "image/webp");
  // The thumbnail is gone from disk by now, so it can't be compared byte for byte like the other
  // two; its name, type and non-zero size stand in for that.
  EXPECT_GT(assets[1].file_size, 0u);
  EXPECT_FALSE(fs::exists(thumbnail)) << "the thumbnail is deleted once uploaded";

  EXPECT_EQ(result.task_id, assets[0].task_id);
  EXPECT_EQ(result.raw_asset_id, assets[0].asset_id);
  EXPECT_EQ(result.thumbnail_asset_id, assets[1].asset_id);
  EXPECT_EQ(result.transcoded_asset_id, assets[2].asset_id);
  EXPECT_EQ(keys_of(result.to_json()),
            (Keys{"task_id", "raw_asset_id", "thumbnail_asset_id", "transcoded_asset_id"}));

  // Covers initiates and confirms alike. The at call throws on a missing header, so a request
  // without a token fails the test as well.
  for (const auto& request : peer().media_requests()) {
    EXPECT_EQ(request.headers.at("authorization"), "Bearer " + peer().token());
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
  }

  // The empty playlist is left out; the RAW asset is described by the
  // transcoded file's metadata and opens the task the others join.
  auto initiates = bodies("upload");
  ASSERT_EQ(initiates.size(), 3u);
  EXPECT_EQ(keys_of(initiates[0]),
            (Keys{"file_name", "file_size", "content_type", "asset_category", "project_id", "meta_data"}));
  EXPECT_EQ(initiates[0]["file_name"], "source.mov");
  EXPECT_EQ(initiates[0]["file_size"], original_bytes.size());
  EXPECT_EQ(initiates[0]["content_type"], "video/quicktime");
  EXPECT_EQ(initiates[0]["asset_category"], "RAW");
  EXPECT_EQ(initiates[0]["meta_data"], metadata);
  // The thumbnail's initiate names the task that RAW opened and has no meta_data, since the
  // video's metadata doesn't describe the preview image.
  EXPECT_EQ(keys_of(initiates[1]),
            (Keys{"file_name", "file_size", "content_type", "asset_category", "project_id", "task_id"}));
  EXPECT_EQ(initiates[1]["task_id"], assets[0].task_id);
  EXPECT_EQ(keys_of(initiates[2]), (Keys{"file_name", "file_size", "content_type", "asset_category",
                                         "project_id", "task_id", "meta_data"}));
  EXPECT_EQ(initiates[2]["content_type"], "video/mp4");
  EXPECT_EQ(initiates[2]["task_id"], assets[0].task_id);
  EXPECT_EQ(initiates[2]["meta_data"], metadata);

  auto confirms = bodies("confirm");
  ASSERT_EQ(confirms.size(), 3u);
  // Indexes 0 and 2 are RAW and TRANSCODED, the two assets that were given metadata. Their
  // confirms repeat only width, height and duration from it.
  for (const std::size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys_of(confirms[i]), (Keys{"asset_id", "width", "height", "duration"}));
    EXPECT_EQ(confirms[i]["asset_id"], assets[i].asset_id);
    EXPECT_EQ(confirms[i]["width"], 320);
    EXPECT_EQ(confirms[i]["height"], 240);
    EXPECT_EQ(confirms[i]["duration"], metadata["duration"]);
  }
  // Without metadata a confirm shrinks to the asset id alone; no null or zero dimensions are sent
  // in its place.
  EXPECT_EQ(confirms[1], (nlohmann::ordered_json{{"asset_id", assets[1].asset_id}}));
}

// The descriptors arrive as part 2, then part 1, yet the confirm must list 1, then 2. S3-style
// storage accepts the part list of a multipart upload only in ascending order.
TEST_F(MediaUploadTest, MultipartAssetConfirmsItsPartsInAscendingOrder) {
  // With the limit at 1 MiB, the file of 10 MiB + 4321 bytes is handed out as a multipart upload,
  // here in two parts.
  peer().set_multipart_threshold(1 * MiB);
  peer().set_reverse_parts(true);  // descriptors come last part first
  const fs::path file = make_file("big.mp4", random_bytes(10 * MiB + 4321, 7));
  // A failed probe's width 0 stays out of the confirm; the initiate carries
  // the record whole.
  Json meta = Json::object();
  meta["width"] = 0;
  meta["height"] = 240;
  meta["duration"] = 2.5;
  meta["codec"] = "h264";

  const AssetUploadRecord record = upload_asset(file, AssetCategory::RAW, "pl-1", meta);

  const auto assets = peer().assets();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].strategy, "MULTIPART");
  EXPECT_EQ(assets[0].part_count, 2);
  EXPECT_TRUE(assets[0].confirmed);
  EXPECT_TRUE(peer().compare_object(assets[0].asset_id, file).identical);
  EXPECT_EQ(record.task_id, assets[0].task_id);
  EXPECT_EQ(record.asset_id, assets[0].asset_id);
  EXPECT_EQ(record.s3_key, assets[0].s3_key);
  EXPECT_EQ(record.asset_category, "RAW");

  auto initiates = bodies("upload");
  ASSERT_EQ(initiates.size(), 1u);
  EXPECT_EQ(keys_of(initiates[0]), (Keys{"file_name", "file_size", "content_type", "asset_category",
                                         "project_id", "playlist_id", "meta_data"}));
  EXPECT_EQ(initiates[0]["playlist_id"], "pl-1");
  EXPECT_EQ(initiates[0]["meta_data"], meta);

  auto confirms = bodies("confirm");
  ASSERT_EQ(confirms.size(), 1u);
  // Of the four metadata fields only height and duration get through: width is dropped for being
  // 0, and codec is not a field the confirm carries.
  EXPECT_EQ(keys_of(confirms[0]), (Keys{"asset_id", "parts", "height", "duration"}));
  const auto& parts = confirms[0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(keys_of(parts[i]), (Keys{"part_number", "etag"}));
    EXPECT_EQ(parts[i]["part_number"], i + 1);
    // Storage quotes its ETags; the confirm carries them bare.
    EXPECT_EQ("\"" + parts[i]["etag"].get<std::string>() + "\"", peer().part_requests(i + 1).at(0).etag);
  }

  ASSERT_FALSE(percents.empty());
  // Percentages may repeat on the way up but never fall, and 100 comes exactly once, as the last
  // value. A second 100 would pass the sorted check, which is why it is counted.
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 1);
}

// An absent token and an empty one are treated alike: both fail before the media service or the
// storage sees a request.
TEST_F(MediaUploadTest, WithoutATokenFailsBeforeAnyRequest) {
  const fs::path original = make_file("source.mp4", "bytes");
  for (const std::optional<std::string>& token :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    SCOPED_TRACE(token ? "empty" : "absent");
    env_.set("AUTH_TOKEN", token);
    // Settings already loaded don't follow a change of the environment, so they are dropped here
    // for the new AUTH_TOKEN value to take effect.
    config::reset_settings_for_tests();
    reports.clear();
    expect_failure<InvalidValueFailure>([&] { upload_files(original, "", "proj-1", std::nullopt); },
                                        "Authentication token not available");
    // The stage is announced before the token is checked, so one report at 0 is expected even
    // though nothing was sent.
    EXPECT_EQ(reports, (Reports{{"uploading_raw", 0}}));
    EXPECT_TRUE(peer().media_requests().empty());
    EXPECT_TRUE(peer().proxy_requests().empty());
  }
}

// An empty transcoded path and a path to a file that doesn't exist take the same road: the
// original supplies both the metadata and the thumbnail, and the job ends after two assets.
TEST_F(MediaUploadTest, WithoutTranscodedFileDescribesAndPreviewsTheOriginal) {
  const fs::path original = clip_named("take 1.mp4");
  Json metadata = metadata_of(original);
  for (const std::string& transcoded : {std::string(), (scratch() / "missing.mp4").string()}) {
    SCOPED_TRACE(transcoded);
    // Both passes share one service and one report list. Without clearing them the second pass
    // would find four assets instead of two.
    peer().reset();
    reports.clear();

    // No project: it is left out, the playlist goes out as given.
    const UploadResult result = upload_files(original, transcoded, "", "pl-7");

    EXPECT_EQ(reports.back(), (std::pair<std::string, int>{"uploading_thumbnail", 100}));
    const auto assets = peer().assets();
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets[0].category, "RAW");
    EXPECT_EQ(assets[1].category, "THUMBNAIL");
    // The preview now takes its name from the original, and the space in "take 1" is kept as it
    // is.
    EXPECT_EQ(assets[1].file_name, "take 1_thumb.webp");
    EXPECT_TRUE(assets[1].confirmed);
    EXPECT_TRUE(peer().compare_object(assets[0].asset_id, original).identical);
    EXPECT_EQ(result.raw_asset_id, assets[0].asset_id);
    EXPECT_EQ(result.thumbnail_asset_id, assets[1].asset_id);
    // The stage that didn't run leaves a JSON null in the result, not an empty string.
    EXPECT_TRUE(result.transcoded_asset_id.is_null());

    auto initiates = bodies("upload");
    ASSERT_EQ(initiates.size(), 2u);
    EXPECT_EQ(keys_of(initiates[0]),
              (Keys{"file_name", "file_size", "content_type", "asset_category", "playlist_id", "meta_data"}));
    EXPECT_EQ(initiates[0]["playlist_id"], "pl-7");
    EXPECT_EQ(initiates[0]["meta_data"], metadata);
    EXPECT_EQ(keys_of(initiates[1]),
              (Keys{"file_name", "file_size", "content_type", "asset_category", "playlist_id", "task_id"}));
  }
}

// The metadata comes from the transcoded file except for hdr, which is taken from the original. An
// SDR copy thus still tells the service that its source was HDR.
TEST_F(MediaUploadTest, MetadataOfAnSdrCopyNamesTheHdrSource) {
  const fs::path original = scratch() / "phone.mov";
  const transcoder::ProcessResult made = tt::run_on_loop([&](asio::io_context& io) {
    transcoder::ProcessOptions options;
    // Makes a tiny 10-bit HEVC clip tagged with BT.2020 colours and the arib-std-b67 transfer,
    // which is HLG. The ffmpeg in use needs the libx265 encoder.
    options.argv = {tt::SYSTEM_FFMPEG,
                    "-v",
                    "error",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc2=s=64x64:d=0.2",
                    "-c:v",
                    "libx265",
                    "-pix_fmt",
                    "yuv420p10le",
                    "-x265-params",
                    "log-level=error",
                    "-color_primaries",
                    "bt2020",
                    "-color_trc",
                    "arib-std-b67",
                    "-colorspace",
                    "bt2020nc",
                    original.string()};
    return transcoder::run_process(io, options);
  });
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  const fs::path transcoded = clip_named("phone_transcoded.mp4");
  Json expected = metadata_of(transcoded);
  // The copy itself must report no HDR. Otherwise the "hlg" expected below could have come from
  // the copy and would prove nothing about the original.
  ASSERT_EQ(expected["hdr"], nullptr);
  expected["hdr"] = "hlg";

  upload_files(original, transcoded.string(), "proj-1", "");
  const auto initiates = bodies("upload");
  ASSERT_EQ(initiates.size(), 3u);
  EXPECT_EQ(initiates[0]["meta_data"], expected);
  // Index 2 is the transcoded asset; index 1, the thumbnail, carries no metadata to compare.
  EXPECT_EQ(initiates[2]["meta_data"], expected);
}

TEST_F(MediaUploadTest, ThumbnailFailureIsOnlyLogged) {
  // Only ffmpeg is made to fail. The real ffprobe stays, so reading metadata still works and the
  // failure is confined to the thumbnail.
  use_tools((scratch() / "no-ffmpeg").string(), tt::SYSTEM_FFPROBE);
  const fs::path original = make_file("source.mxf", random_bytes(4096));
  const fs::path transcoded = clip_named("clip_transcoded.mp4");
  tt::LogCapture log;

  const UploadResult result = upload_files(original, transcoded.string(), "proj-1", std::nullopt);

  // After generating_thumbnail the next report is already uploading_transcoded. The failure comes
  // before the thumbnail's upload begins, so the service has just two assets.
  const Reports expected{{"uploading_raw", 0},
                         {"uploading_raw", 100},
                         {"generating_thumbnail", 0},
                         {"uploading_transcoded", 0},
                         {"uploading_transcoded", 100}};
  EXPECT_EQ(reports, expected);
  EXPECT_NE(log.text().find("[UploadV2] Warning: Thumbnail generation/upload failed: "), std::string::npos)
      << log.text();
  const auto assets = peer().assets();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].category, "RAW");
  EXPECT_EQ(assets[0].content_type, "application/mxf");
  EXPECT_EQ(assets[1].category, "TRANSCODED");
  EXPECT_TRUE(assets[1].confirmed);
  EXPECT_TRUE(result.thumbnail_asset_id.is_null());
  EXPECT_EQ(result.transcoded_asset_id, assets[1].asset_id);
}

TEST_F(MediaUploadTest, ThumbnailUploadFailureStillDeletesTheFileAndGoesOn) {
  const fs::path original = make_file("source.mp4", random_bytes(2048));
  const fs::path transcoded = clip_named("clip_transcoded.mp4");
  const fs::path thumbnail = scratch() / "clip_transcoded_thumb.webp";
  // Set only when the thumbnail's upload starts, because an earlier override would hit RAW's
  // confirm. It answers one confirm and is then used up: the transcoded asset's confirm succeeds
  // again.
  on_report = [&](const std::string& stage, int percent) {
    if (stage == "uploading_thumbnail" && percent == 0)
      peer().override_answer("confirm", 500, "no thumbnails today");
  };
  tt::LogCapture log;

  const UploadResult result = upload_files(original, transcoded.string(), "proj-1", std::nullopt);

  EXPECT_NE(log.text().find(
                "[UploadV2] Warning: Thumbnail generation/upload failed: Failed to confirm upload: 500 - "
                "no thumbnails today"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(fs::exists(thumbnail)) << "a thumbnail goes once its upload was tried";
  EXPECT_TRUE(result.thumbnail_asset_id.is_null());
  const auto assets = peer().assets();
  // The thumbnail was initiated before its confirm failed, so it stays at the service as a third,
  // unconfirmed asset, while its id in the result is null.
  ASSERT_EQ(assets.size(), 3u);
  EXPECT_FALSE(assets[1].confirmed);
  EXPECT_EQ(assets[2].category, "TRANSCODED");
  EXPECT_TRUE(assets[2].confirmed);
  EXPECT_EQ(result.transcoded_asset_id, assets[2].asset_id);
}

// The token is read anew for each asset instead of once per job, so a long job survives a change
// of token between two assets.
TEST_F(MediaUploadTest, TokenReplacedMidUploadIsUsedForTheNextAsset) {
  use_tools((scratch() / "no-ffmpeg").string(), tt::SYSTEM_FFPROBE);
  const fs::path original = make_file("source.mp4", random_bytes(2048));
  const fs::path transcoded = make_file("clip_transcoded.mp4", random_bytes(1024, 3));
  const std::string first_token = peer().token();
  on_report = [&](const std::string& stage, int) {
    // This stage lies between the RAW transfer and the transcoded one. With ffmpeg missing no
    // thumbnail is initiated, which leaves exactly two initiates to compare.
    if (stage != "generating_thumbnail") return;
    peer().set_token("rotated-token");
    // Service and client have to change together, as the service answers 401 to any token but its
    // current one.
    config::get_settings().auth_token = "rotated-token";
  };

  const UploadResult result = upload_files(original, transcoded.string(), "proj-1", std::nullopt);

  EXPECT_FALSE(result.transcoded_asset_id.is_null());
  const auto initiates = peer().media_requests("upload");
  ASSERT_EQ(initiates.size(), 2u);
  EXPECT_EQ(initiates[0].headers.at("authorization"), "Bearer " + first_token);
  EXPECT_EQ(initiates[1].headers.at("authorization"), "Bearer rotated-token");
}

// Only the exact text "MULTIPART" selects the multipart transfer. The lowercase spelling and an
// absent strategy both fall back to a single PUT.
TEST_F(MediaUploadTest, StrategyOtherThanMultipartSelectsTheSingleTransfer) {
  const std::string bytes = random_bytes(64 * 1024 + 1, 5);
  const fs::path file = make_file("clip.webm", bytes);
  for (const std::optional<std::string>& strategy :
       {std::optional<std::string>{"SINGLE"}, std::optional<std::string>{"multipart"},
        std::optional<std::string>{}}) {
    SCOPED_TRACE(strategy.value_or("(none)"));
    peer().reset();
    peer().set_single_strategy(strategy);
    percents.clear();

    const AssetUploadRecord record = upload_asset(file, AssetCategory::TRANSCODED);

    const auto singles = peer().single_requests();
    ASSERT_EQ(singles.size(), 1u);
    EXPECT_EQ(singles[0].headers.at("content-type"), "video/webm");
    EXPECT_EQ(peer().proxy_requests().size(), 1u);
    EXPECT_TRUE(peer().compare_object(text_of(record.asset_id), file).identical);
    EXPECT_EQ(bodies("confirm").at(0), (nlohmann::ordered_json{{"asset_id", text_of(record.asset_id)}}));
    EXPECT_EQ(record.asset_category, "TRANSCODED");
    // A single transfer of this size reports its end and nothing in between.
    EXPECT_EQ(percents, (std::vector<int>{100}));
  }
}

// A failure's message holds the step, the status and the answer's body unchanged. A 202 counts as
// a failure too, although it is a 2xx status, because no upload was opened.
TEST_F(MediaUploadTest, ErrorAnswersFailWithStatusAndBody) {
  const fs::path file = make_file("clip.mp4", random_bytes(1000));
  struct Case {
    std::string endpoint;
    int status;
    std::string body;
    std::string message;
    std::size_t puts;  // storage PUTs made before the failure
  };
  const Case cases[] = {
      {"upload", 503, "maintenance", "Failed to initiate media upload: 503 - maintenance", 0},
      {"upload", 202, "{\"queued\":true}", "Failed to initiate media upload: 202 - {\"queued\":true}", 0},
      {"confirm", 500, "{\"detail\":\"db down\"}", "Failed to confirm upload: 500 - {\"detail\":\"db down\"}",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    peer().reset();
    peer().override_answer(c.endpoint, c.status, c.body);
    expect_failure<RuntimeFailure>([&] { upload_asset(file, AssetCategory::RAW); }, c.message);
    // A refused initiate leaves the storage untouched. A refused confirm comes after the file was
    // stored, hence the one PUT.
    EXPECT_EQ(peer().proxy_requests().size(), c.puts);
  }

  // A token the service refuses: its own answer body is passed on whole.
  peer().reset();
  // Changes only the service's side; the client goes on sending the old token.
  peer().set_token("another-token");
  // Caught by hand because the expected message contains the service's own answer, which is known
  // only after the request was made.
  try {
    upload_asset(file, AssetCategory::RAW);
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeFailure& e) {
    const auto answered = peer().media_requests("upload");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].status, 401);
    EXPECT_EQ(std::string(e.what()), "Failed to initiate media upload: 401 - " + answered[0].answer);
  }
}

// A stalled confirm or single PUT ends the upload at once. A stalled part is tried again, and the
// upload fails only when that part has used up its attempts.
TEST_F(MediaUploadTest, StalledRequestsFailUnlessAnotherAttemptOfTheirPartSucceeds) {
  // Shortens the stall limit for this test alone, so that each stall takes about a second. The "1
  // s" in the expected text below has to agree with it.
  ScopedStallLimit limit(1s);
  const std::string stall_text = "No data moved for 1 s: the peer stalled";
  const fs::path small = make_file("small.mp4", random_bytes(1000, 2));
  const fs::path big = make_file("big.mp4", random_bytes(10 * MiB + 4321, 9));
  struct Case {
    const char* name;
    std::function<void()> inject;
    const fs::path* file;
    std::optional<std::string> failure;  // none: the asset is stored and confirmed
    bool request_error;                  // the failure is the request's own
    std::size_t confirms;
    std::size_t part_2_puts;
  };
  // The stalled confirm still counts as 1 because the service received it. A part stalled once
  // needs 2 PUTs; one stalled each time needs MAX_RETRIES, and the 3 in its message must match
  // that constant.
  const Case cases[] = {
      {"confirm", [] { peer().stall_answer("confirm"); }, &small, stall_text, true, 1, 0},
      {"single PUT", [] { peer().add_single_fault(MediaPeer::Fault::stalled()); }, &small, stall_text, true,
       0, 0},
      {"part 2 once", [] { peer().add_part_fault(2, MediaPeer::Fault::stalled()); }, &big, std::nullopt,
       false, 1, 2},
      {"part 2 always", [] { peer().add_part_fault(2, MediaPeer::Fault::stalled(-1)); }, &big,
       "Part 2 failed after 3 attempts: " + stall_text, false, 0, MAX_RETRIES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().reset();
    // Has to follow the reset in each pass. The limit sends the 1000-byte file as a single PUT and
    // the one above 10 MiB in parts.
    peer().set_multipart_threshold(1 * MiB);
    c.inject();
    try {
      upload_asset(*c.file, AssetCategory::RAW);
      EXPECT_FALSE(c.failure) << "no failure";
    } catch (const RuntimeFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.failure.value_or("(none)"));
      // A stalled confirm or single PUT surfaces as HttpRequestError itself. A part's last error
      // is wrapped in a plain RuntimeFailure that adds the part number and the attempts, so the
      // cast yields null.
      EXPECT_EQ(dynamic_cast<const HttpRequestError*>(&e) != nullptr, c.request_error);
    }
    EXPECT_EQ(peer().media_requests("confirm").size(), c.confirms);
    const auto part_2_puts = peer().part_requests(2);
    EXPECT_EQ(part_2_puts.size(), c.part_2_puts);
    for (const auto& put : part_2_puts) {
      // Compares addresses to find the last PUT, so the loop must bind by reference. Only the last
      // PUT of a succeeding case was answered: "part 2 once" gives stalled, then answered.
      EXPECT_EQ(put.outcome, &put == &part_2_puts.back() && !c.failure ? "answered" : "stalled");
    }
    const auto assets = peer().assets();
    ASSERT_EQ(assets.size(), 1u);
    // The asset exists in each case, since the initiate always went through. A stalled confirm was
    // received but leaves the asset unconfirmed.
    EXPECT_EQ(assets[0].confirmed, !c.failure);
    if (!c.failure) {
      EXPECT_TRUE(peer().compare_object(assets[0].asset_id, *c.file).identical);
    }
  }
}

// Case doesn't matter, and only the text after the last dot of the file name counts:
// archive.mp4.bak is unknown, and so is notes in a folder called clips.mp4. The leading dot of
// .bashrc starts no extension, while .hidden.mkv has one. Unknown or missing extensions give
// application/octet-stream.
TEST(MediaUploadMimeTest, TypeFollowsTheLastExtensionOfTheFileName) {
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
      {"a.mts", "video/mp2t"},
      {"a.vob", "video/dvd"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.bmp", "image/bmp"},
      {"a.tiff", "image/tiff"},
      {"a.svg", "image/svg+xml"},
      {"/media/Take.MOV", "video/quicktime"},
      {"Poster.JPEG", "image/jpeg"},
      {"/media/shot.r3d", "application/octet-stream"},
      {"/home/u/.bashrc", "application/octet-stream"},
      {"/home/u/.hidden.mkv", "video/x-matroska"},
      {"/media/README", "application/octet-stream"},
      {"/media/clips.mp4/notes", "application/octet-stream"},
      {"archive.mp4.bak", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(get_mime_type(path), type) << path;
  }
}

}  // namespace
}  // namespace vexmoor::uploader::test
