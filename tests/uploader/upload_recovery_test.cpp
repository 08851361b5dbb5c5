// A job's upload tried again after the other side forgot or lost something:
// storage aborted the multipart upload, the media service forgot the task,
// the answer to a confirm that the service completed was lost, presigned
// URLs whose expiry cannot be read from a SigV4 query. And the hook that
// runs before each confirm. Through upload_files_v2 against the stand-in
// media service and storage, one attempt after another over one journal.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "support/media_peer.hpp"
#include "transcoder/transcoder_test_support.hpp"
#include "uploader/media_upload.hpp"
#include "uploader/memory_journal.hpp"
#include "uploader/upload_road_fixture.hpp"
#include "uploader/uploader_test_support.hpp"

namespace vexmoor::uploader::test {
namespace recovery_case {

namespace fs = std::filesystem;
namespace tt = vexmoor::transcoder::test;
using vexmoor::testing::MediaPeer;
using BeforeConfirm = std::function<void(AssetCategory, const std::string&)>;
using Call = std::pair<AssetCategory, std::string>;

constexpr const char* HELD_BACK = "held back before confirm";

// Holds one job across several attempts: the journal carries state from a failed attempt to the
// next, while `calls` and `on_bytes` let a test watch what an attempt does. A test makes its first
// attempt fail, changes something on the peer, then calls attempt() again on the same journal.
class UploadRecoveryTest : public UploadRoadTest {
 protected:
  void SetUp() override {
    UploadRoadTest::SetUp();
    original = clip_named("source.mov");
    transcoded = clip_named("movie.mp4");
  }

  // One attempt of the job's upload, continuing what the journal holds.
  UploadResult attempt(BeforeConfirm before_confirm = {}) {
    // The same journal is both what the attempt starts from and where it writes its progress, so
    // calling attempt() twice is a retry. A test that wants a fresh job has to replace `journal`
    // first.
    UploadContinuation continuation;
    continuation.previous = journal->state;
    continuation.journal = journal;
    continuation.before_confirm = std::move(before_confirm);
    continuation.on_bytes = on_bytes;
    return tt::run_on_loop([&](asio::io_context& io) {
      return upload_files_v2(io, original.string(), transcoded.string(), "proj-1", std::nullopt, {}, {},
                             continuation);
    });
  }

  // Returns the exception's text so that a test can compare it whole or by prefix. An attempt that
  // succeeds gives "no failure", which makes a missing failure show up as a mismatch.
  std::string failure_of(BeforeConfirm before_confirm = {}) {
    try {
      attempt(std::move(before_confirm));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }

  // Records every call; refuses the confirm of `refused`.
  BeforeConfirm record_and_refuse(std::optional<AssetCategory> refused) {
    // The call is recorded before the throw, so the refused category is the last entry in `calls`.
    // With nullopt the comparison is false for every category and nothing is refused. The lambda
    // captures `this` and must not outlive the fixture.
    return [this, refused](AssetCategory category, const std::string& file) {
      calls.emplace_back(category, file);
      if (category == refused) throw RuntimeFailure(HELD_BACK);
    };
  }

  // An asset that was initiated again stays listed beside its replacement, so the tests read the
  // size of this list as the number of times a category was initiated.
  static std::vector<MediaPeer::Asset> assets_of(const std::string& category) {
    std::vector<MediaPeer::Asset> found;
    for (auto& asset : peer().assets()) {
      if (asset.category == category) found.push_back(asset);
    }
    return found;
  }

  // The result's three assets are confirmed in its task and hold the bytes of
  // their files.
  void expect_complete(const UploadResult& result) {
    // A failed ASSERT here leaves only this helper, not the calling test. The thumbnail's bytes
    // are not compared below because the fixture keeps no path to that file.
    const Json ids[] = {result.raw_asset_id, result.thumbnail_asset_id, result.transcoded_asset_id};
    for (const Json& id : ids) {
      ASSERT_TRUE(id.is_string());
      const auto asset = peer().asset(id.get<std::string>());
      ASSERT_TRUE(asset);
      EXPECT_TRUE(asset->confirmed) << asset->category;
      EXPECT_EQ(asset->task_id, result.task_id.get<std::string>()) << asset->category;
    }
    EXPECT_TRUE(peer().compare_object(result.raw_asset_id.get<std::string>(), original).identical);
    EXPECT_TRUE(peer().compare_object(result.transcoded_asset_id.get<std::string>(), transcoded).identical);
  }

  // Shared with the continuation of each attempt. Tests that loop over cases assign a new one per
  // case, together with peer().reset(), so that no progress leaks from one case into the next.
  std::shared_ptr<MemoryJournal> journal = std::make_shared<MemoryJournal>();
  fs::path original, transcoded;
  // Bytes the proxy received in PUTs of one storage key.
  static std::uint64_t received_for(const std::string& key) {
    // Sums over repeated requests too, so a part that was received whole and then refused counts
    // once for each time it was sent.
    std::uint64_t total = 0;
    for (const auto& request : peer().proxy_requests()) {
      if (request.method == "PUT" && request.key == key) total += request.bytes_received;
    }
    return total;
  }

  std::vector<Call> calls;
  std::function<void(const TransferBytes&)> on_bytes;
};

TEST_F(UploadRecoveryTest, BeforeConfirmComesOnceTheBytesAreStoredAndItsFailureSendsNoConfirm) {
  // Below the 12 MiB file, so RAW goes out in two parts, 10 MiB and 2 MiB. It has to be set before
  // the attempt that initiates the upload.
  peer().set_multipart_threshold(1 * MiB);
  original = make_file("source.mov", random_bytes(12 * MiB, 3));

  // The hook throws after both parts were received and before any confirm request. The single
  // entry in `calls` also shows that the attempt stopped there and never reached the thumbnail or
  // the transcoded file.
  EXPECT_EQ(failure_of(record_and_refuse(AssetCategory::RAW)), HELD_BACK);
  EXPECT_TRUE(peer().media_requests("confirm").empty());
  EXPECT_EQ(peer().part_requests(1).size(), 1u);
  EXPECT_EQ(peer().part_requests(2).size(), 1u);
  EXPECT_EQ(calls, (std::vector<Call>{{AssetCategory::RAW, original.string()}}));

  // Every part is stored already: nothing goes out again, the hook still
  // comes before the confirm.
  peer().clear_requests();
  calls.clear();
  // RAW was never confirmed, so its hook runs again even though no part is sent. Refusing
  // TRANSCODED this time lets RAW and THUMBNAIL be confirmed and leaves one asset open for the
  // third attempt.
  EXPECT_EQ(failure_of(record_and_refuse(AssetCategory::TRANSCODED)), HELD_BACK);
  EXPECT_TRUE(peer().part_requests(1).empty());
  EXPECT_TRUE(peer().part_requests(2).empty());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (Call{AssetCategory::RAW, original.string()}));
  // The upload makes the thumbnail file itself, so the test knows its extension but not its path.
  EXPECT_EQ(calls[1].first, AssetCategory::THUMBNAIL);
  EXPECT_EQ(fs::path(calls[1].second).extension(), ".webp");
  EXPECT_EQ(calls[2], (Call{AssetCategory::TRANSCODED, transcoded.string()}));
  EXPECT_EQ(peer().media_requests("confirm").size(), 2u);  // RAW, THUMBNAIL

  // Assets confirmed earlier are not asked about again.
  peer().clear_requests();
  calls.clear();
  const UploadResult result = attempt(record_and_refuse(std::nullopt));
  EXPECT_EQ(calls, (std::vector<Call>{{AssetCategory::TRANSCODED, transcoded.string()}}));
  EXPECT_EQ(peer().media_requests("confirm").size(), 1u);
  expect_complete(result);
}

TEST_F(UploadRecoveryTest, AConfirmAnswerLostAfterCompletionCountsAsConfirmedOnlyWhenTheServiceSaysSo) {
  struct Case {
    const char* name;
    std::optional<int> status;  // the retry's confirm answer; none: what the service says itself (409)
    std::string body;
    std::string failure;  // empty: the retry succeeds
    // RAW assets on the service after the retry: 1 when the earlier asset was kept, 2 when the
    // retry initiated a new one beside it.
    std::size_t raw_assets;
  };
  const std::string refused_token = R"({"detail":"Invalid authentication credentials"})";
  const std::string refused_fields = R"({"detail":[{"loc":["body","width"],"msg":"must be an integer"}]})";
  // A 404 or 410 says the asset is gone, so the retry initiates RAW again and succeeds. A 401 or
  // 422 says nothing about the asset being lost, so the retry fails with the service's answer and
  // must not create a second asset.
  const Case cases[] = {
      {"already completed", std::nullopt, "", "", 1},
      {"asset unknown", 404, R"({"detail":"Asset not found"})", "", 2},
      {"asset gone", 410, R"({"detail":"Asset gone"})", "", 2},
      {"token refused", 401, refused_token, "Failed to confirm upload: 401 - " + refused_token, 1},
      {"fields refused", 422, refused_fields, "Failed to confirm upload: 422 - " + refused_fields, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().reset();
    journal = std::make_shared<MemoryJournal>();
    // The service carries out the confirm but its answer never arrives. That leaves the two sides
    // disagreeing: confirmed on the service, unconfirmed in the journal, as the checks below
    // establish before the retry.
    peer().admin("POST", "/overrides", {{"endpoint", "confirm"}, {"drop_answer", true}});
    EXPECT_NE(failure_of(), "no failure");
    ASSERT_EQ(assets_of("RAW").size(), 1u);
    EXPECT_TRUE(assets_of("RAW")[0].confirmed);  // the service did complete it
    EXPECT_FALSE(journal->state.assets.at(AssetCategory::RAW).confirmed);

    // Set only after the first attempt, whose confirm has to reach the service itself. Without an
    // override the service answers the repeated confirm from its own state.
    if (c.status) peer().override_answer("confirm", c.status, c.body);
    // Starts after the failed attempt, so the text searched below comes from the retry alone.
    LogCapture log;
    if (c.failure.empty()) {
      const UploadResult result = attempt();
      expect_complete(result);
      EXPECT_TRUE(journal->state.assets.at(AssetCategory::RAW).confirmed);
    } else {
      EXPECT_EQ(failure_of(), c.failure);
    }
    EXPECT_EQ(assets_of("RAW").size(), c.raw_assets);
    if (!c.status) {
      EXPECT_NE(log.text().find("Already completed by the media service: source.mov as RAW"),
                std::string::npos);
    }
  }
}

TEST_F(UploadRecoveryTest, AMultipartUploadThatStorageAbortedIsInitiatedAgain) {
  peer().set_multipart_threshold(1 * MiB);
  original = make_file("source.mov", random_bytes(12 * MiB, 5));
  // Three refusals are enough to make the attempt give up on part 2, while part 1 is accepted and
  // stays in the journal. The retry therefore has a reason to continue the old upload instead of
  // starting over.
  peer().add_part_fault(2, MediaPeer::Fault::answer(500, 3));
  EXPECT_TRUE(failure_of().starts_with("Part 2 failed: 500 - "));
  ASSERT_EQ(journal->state.assets.at(AssetCategory::RAW).accepted.size(), 1u);

  // What a bucket lifecycle rule does to unfinished uploads.
  peer().admin("POST", "/storage/abort", nlohmann::json::object());
  // Clears the first attempt's 500 answers, so that front() below is the retry's first request for
  // part 2. It still goes to the aborted upload and gets the 404 that triggers the new initiate.
  peer().clear_requests();
  LogCapture log;
  const UploadResult result = attempt();
  expect_complete(result);
  ASSERT_FALSE(peer().part_requests(2).empty());
  EXPECT_EQ(peer().part_requests(2).front().status, 404);  // NoSuchUpload
  EXPECT_EQ(assets_of("RAW").size(), 2u);
  EXPECT_NE(
      log.text().find("Initiating RAW again: storage no longer holds the earlier upload: Part 2 failed: 404"),
      std::string::npos);
}

TEST_F(UploadRecoveryTest, AnAbortedUploadWhosePartsWereAllStoredIsInitiatedAgainWhenItCannotComplete) {
  peer().set_multipart_threshold(1 * MiB);
  original = make_file("source.mov", random_bytes(12 * MiB, 6));
  // Both parts are stored and recorded when the hook throws, so the retry has no part left to
  // send. The abort can then come to light only at the confirm, which the service answers with
  // 400.
  EXPECT_EQ(failure_of(record_and_refuse(AssetCategory::RAW)), HELD_BACK);
  peer().admin("POST", "/storage/abort", nlohmann::json::object());

  LogCapture log;
  const UploadResult result = attempt();
  expect_complete(result);
  EXPECT_EQ(assets_of("RAW").size(), 2u);
  EXPECT_NE(
      log.text().find("Initiating RAW again: the media service refused to confirm it: Failed to confirm "
                      "upload: 400 - "),
      std::string::npos);
}

TEST_F(UploadRecoveryTest, ATaskTheServiceForgotIsReplacedByANewOneWithEveryAsset) {
  // Stops with RAW and THUMBNAIL already confirmed in the old task. The retry may not reuse them:
  // expect_complete requires all three assets to belong to the new task.
  EXPECT_EQ(failure_of(record_and_refuse(AssetCategory::TRANSCODED)), HELD_BACK);
  // Copied before the retry, because the journal's task id is replaced during it.
  const Json old_task = journal->state.task_id;
  ASSERT_TRUE(old_task.is_string());
  peer().admin("POST", "/tasks/forget", {{"task_id", old_task.get<std::string>()}});

  LogCapture log;
  const UploadResult result = attempt();
  EXPECT_NE(result.task_id, old_task);
  expect_complete(result);
  EXPECT_EQ(peer().tasks().size(), 1u);
  // A later retry goes to the new task.
  EXPECT_EQ(journal->forgotten, 1);
  EXPECT_EQ(journal->state.task_id, result.task_id);
  EXPECT_NE(log.text().find("[UploadV2] Starting a new task: the media service no longer knows task " +
                            old_task.get<std::string>() + ": Failed to initiate media upload: 404"),
            std::string::npos);
}

TEST_F(UploadRecoveryTest, UrlsWithoutASigV4ExpiryAreTriedAndInitiatedAgainOnlyWhenRefusedAsExpired) {
  struct Case {
    const char* style;
    bool expire;        // storage refuses the first attempt's URLs
    bool expiry_known;  // the client read it from the URL
    // 1 when the retry went on with the earlier asset, 2 when storage's refusal made it initiate
    // another.
    std::size_t raw_assets;
    const char* logged;
  };
  const Case cases[] = {
      {"sigv2", false, true, 1, "[MediaUpload] Continuing upload: source.mov"},
      {"opaque", false, false, 1, "[MediaUpload] Continuing upload: source.mov"},
      {"opaque", true, false, 2,
       "[MediaUpload] Initiating RAW again: storage refused the earlier URLs: "
       "Single upload failed: 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.style) + (c.expire ? ", expired" : ""));
    peer().reset();
    journal = std::make_shared<MemoryJournal>();
    peer().admin("POST", "/config", {{"url_style", c.style}});
    EXPECT_EQ(failure_of(record_and_refuse(AssetCategory::RAW)), HELD_BACK);
    // Zero stands for an expiry that could not be read. The opaque style has to give zero and the
    // sigv2 style a real time.
    const std::int64_t expiry = journal->state.assets.at(AssetCategory::RAW).expires_at;
    EXPECT_EQ(expiry != 0, c.expiry_known) << expiry;
    // Done between the attempts, so the first one stores its bytes normally and only the retry
    // meets refused URLs. The file goes up in a single PUT here, which the retry sends again,
    // hence the 403 in the expected log.
    if (c.expire) peer().admin("POST", "/storage/expire_urls");

    LogCapture log;
    const UploadResult result = attempt();
    expect_complete(result);
    EXPECT_EQ(assets_of("RAW").size(), c.raw_assets);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    // An unknown expiry must not be taken for a past one: the client has to try the URL and let
    // storage decide.
    EXPECT_EQ(log.text().find("its upload URLs have expired"), std::string::npos);
  }
}

TEST_F(UploadRecoveryTest, BytesReportWhatAnEarlierAttemptStoredAndEveryByteSentAgain) {
  peer().set_multipart_threshold(1 * MiB);
  const std::uint64_t size = 25 * MiB + 100;  // parts of 10, 10 and 5 MiB + 100
  original = make_file("source.mov", random_bytes(size, 11));
  // Parts 1 and 2 are accepted and part 3 is not, so the retry starts with 20 MiB stored and 5 MiB
  // + 100 bytes still to send.
  peer().add_part_fault(3, MediaPeer::Fault::answer(500, 3));
  EXPECT_TRUE(failure_of().starts_with("Part 3 failed: 500 - "));
  ASSERT_EQ(journal->state.assets.at(AssetCategory::RAW).accepted.size(), 2u);

  peer().clear_requests();
  peer().add_part_fault(3, MediaPeer::Fault::answer(500, 1));  // read whole, refused: sent twice
  std::vector<TransferBytes> reports;
  // Installed after the failed attempt, so `reports` holds the retry's reports only.
  on_bytes = [&](const TransferBytes& bytes) { reports.push_back(bytes); };
  const UploadResult result = attempt();
  expect_complete(result);

  const auto of_stage = [&](const std::string& stage) {
    std::vector<TransferBytes> found;
    for (const auto& report : reports) {
      if (report.stage == stage) found.push_back(report);
    }
    return found;
  };
  // Dereferences the looked-up asset unchecked, so the loop below asserts that it exists before
  // calling this.
  const auto key_of = [](const Json& asset_id) { return peer().asset(asset_id.get<std::string>())->s3_key; };
  struct Stage {
    const char* name;
    Json asset_id;
    std::uint64_t stored;
  };
  const Stage stages[] = {
      {"uploading_raw", result.raw_asset_id, 20 * MiB},
      {"uploading_thumbnail", result.thumbnail_asset_id, 0},
      {"uploading_transcoded", result.transcoded_asset_id, 0},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    const auto seen = of_stage(stage.name);
    ASSERT_GE(seen.size(), 2u);
    const auto asset = peer().asset(stage.asset_id.get<std::string>());
    ASSERT_TRUE(asset);
    EXPECT_EQ(seen.front().moved, 0u);
    for (const auto& report : seen) {
      EXPECT_EQ(report.file_size, asset->file_size);
      EXPECT_EQ(report.stored, stage.stored);
    }
    // Equal neighbours pass, so `moved` may repeat between reports but must never fall, not even
    // when the refused part is sent again.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](const TransferBytes& a, const TransferBytes& b) {
      return a.moved < b.moved;
    }));
    EXPECT_EQ(seen.back().moved, received_for(key_of(stage.asset_id)));
  }
  // The last part is 5242980 bytes and goes out twice, so `moved` ends at 10485960. That is more
  // than was missing: it counts traffic, not progress, and excludes the 20 MiB reported as stored.
  EXPECT_EQ(of_stage("uploading_raw").back().moved, 2 * (size - 20 * MiB));
  EXPECT_EQ(of_stage("uploading_transcoded").back().file_size, fs::file_size(transcoded));
}

}  // namespace recovery_case
}  // namespace vexmoor::uploader::test
