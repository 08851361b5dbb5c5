// What storage's answers prove about the bytes of an asset: buckets that
// encrypt with SSE-KMS or SSE-C answer ETags that are no MD5 and must not be
// taken for corruption, while a plain or SSE-S3 ETag that differs from what
// was sent still is. And transfers that keep going while other work holds
// the shared helper threads. Through upload_media_asset against the
// stand-in media service and storage.
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/blocking.hpp"
#include "support/media_peer.hpp"
#include "transcoder/transcoder_test_support.hpp"
#include "uploader/media_upload.hpp"
#include "uploader/upload_road_fixture.hpp"
#include "uploader/uploader_test_support.hpp"

namespace vexmoor::uploader::test {
namespace delivery_case {

namespace fs = std::filesystem;
namespace tt = vexmoor::transcoder::test;
using vexmoor::testing::MediaPeer;
using namespace std::chrono_literals;

class DeliveryCheckTest : public UploadRoadTest {
 protected:
  // The failure text, empty when the asset was uploaded.
  std::string upload(const fs::path& file) {
    try {
      tt::run_on_loop(
          [&](asio::io_context&) { return upload_media_asset(file.string(), "proj-1", AssetCategory::RAW); });
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(DeliveryCheckTest, EncryptedAnswersAreUnverifiedWhilePlainAndSseS3MismatchesAreCorrupted) {
  struct Case {
    const char* encryption;  // nullptr: a plain bucket
    bool multipart;
    bool flip;  // the first byte goes to storage inverted on every attempt
    std::string failure;
    std::size_t puts;  // of the single PUT or of part 1
    const char* logged;
  };
  const Case cases[] = {
      {"aws:kms", false, false, "", 1,
       "Upload unverified: storage encrypts it (aws:kms), its ETag is no MD5"},
      {"aws:kms:dsse", true, false, "", 1, "Part 1 unverified: storage encrypts it (aws:kms:dsse)"},
      {"sse-c", false, false, "", 1, "Upload unverified: storage encrypts it (SSE-C AES256)"},
      {"sse-c", true, false, "", 1, "Part 2 unverified: storage encrypts it (SSE-C AES256)"},
      {"AES256", false, true, "The upload was corrupted in transit", 3, "storage holds MD5"},
      {"AES256", true, true, "Part 1 was corrupted in transit", 3,
       "Part 1 was corrupted in transit: storage holds MD5"},
      {nullptr, false, true, "The upload was corrupted in transit", 3, "storage holds MD5"},
  };
  const fs::path file = make_file("clip.mp4", random_bytes(12 * MiB, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encryption ? c.encryption : "plain") +
                 (c.multipart ? " multipart" : " single"));
    peer().reset();
    peer().set_multipart_threshold(c.multipart ? 1 * MiB : 100 * MiB);
    peer().admin("POST", "/config",
                 {{"encryption", c.encryption ? nlohmann::json(c.encryption) : nlohmann::json(nullptr)}});
    if (c.flip && c.multipart) peer().add_part_fault(1, MediaPeer::Fault::flipped(-1));
    if (c.flip && !c.multipart) peer().add_single_fault(MediaPeer::Fault::flipped(-1));
    LogCapture log;
    EXPECT_EQ(upload(file), c.failure);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_EQ(c.multipart ? peer().part_requests(1).size() : peer().single_requests().size(), c.puts);
    const auto assets = peer().assets();
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].confirmed, c.failure.empty());
    if (c.failure.empty()) {
      EXPECT_TRUE(peer().compare_object(assets[0].asset_id, file).identical);
      EXPECT_EQ(log.text().find("corrupted"), std::string::npos);
    }
  }
}

// Keeps both shared helper threads busy until destroyed, as a slow listing
// for another request would.
class HeldHelpers {
 public:
  HeldHelpers() : state_(std::make_shared<State>()) {
    state_->released = state_->release.get_future().share();
    for (int i = 0; i < HELD; ++i) {
      asio::post(blocking_pool(), [state = state_] {
        ++state->running;
        state->released.wait();
        --state->running;
      });
    }
    while (state_->running.load() < HELD) std::this_thread::sleep_for(1ms);
  }
  ~HeldHelpers() {
    state_->release.set_value();
    while (state_->running.load() > 0) std::this_thread::sleep_for(1ms);
  }
  HeldHelpers(const HeldHelpers&) = delete;
  HeldHelpers& operator=(const HeldHelpers&) = delete;

 private:
  static constexpr int HELD = 2;  // the pool's threads
  struct State {
    std::promise<void> release;
    std::shared_future<void> released;
    std::atomic<int> running{0};
  };
  std::shared_ptr<State> state_;
};

TEST_F(DeliveryCheckTest, TransfersGoOnWhileOtherWorkHoldsTheHelperThreads) {
  peer().set_multipart_threshold(1 * MiB);
  const fs::path files[] = {make_file("parts.mp4", random_bytes(25 * MiB, 8)),
                            make_file("single.mp4", random_bytes(512 * 1024, 9))};
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    {
      HeldHelpers held;
      asio::co_spawn(io, upload_media_asset(file.string(), "proj-1", AssetCategory::RAW),
                     [&](std::exception_ptr e, AssetUploadRecord) {
                       error = e;
                       done = true;
                     });
      // A transfer that waits for a helper thread never ends while they are held.
      EXPECT_TRUE(run_until(
          io, [&] { return done; }, 60s))
          << "the transfer waited for a helper thread";
    }
    run_until(
        io, [&] { return done; }, 60s);
    EXPECT_FALSE(error);
  }
  for (const auto& asset : peer().assets()) EXPECT_TRUE(asset.confirmed) << asset.file_name;
}

}  // namespace delivery_case
}  // namespace vexmoor::uploader::test
