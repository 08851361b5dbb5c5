#pragma once
// The fixture of the upload road tests: the stand-in media service and object
// storage for the whole suite, the client pointed at them, the temporary
// folder moved into the test's own, and files to send.
#include <filesystem>
#include <string>
#include <vector>

#include "support/media_peer.hpp"
#include "transcoder/probe.hpp"
#include "transcoder/transcoder_test_support.hpp"
#include "uploader/uploader_test_support.hpp"

namespace vexmoor::uploader::test {

class UploadRoadTest : public transcoder::test::ToolSettingsTest {
 protected:
  using MediaPeer = vexmoor::testing::MediaPeer;

  static void SetUpTestSuite() { peer_ = new MediaPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(peer_, nullptr) << "the media peer did not start";
    peer().reset();  // first: it also forgets a token a test replaced
    // Made before TMPDIR moves, so the shared clip outlives this test's folder.
    transcoder::test::test_media();
    env_.set("no_proxy", "127.0.0.1,localhost");
    env_.set("TMPDIR", scratch().string());
    env_.set("API_URL", peer().api_url());
    env_.set("AUTH_TOKEN", peer().token());
    use_tools(transcoder::test::SYSTEM_FFMPEG, transcoder::test::SYSTEM_FFPROBE);
  }

  static MediaPeer& peer() { return *peer_; }

  std::filesystem::path make_file(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = scratch() / name;
    vexmoor::testing::write_file(path, bytes);
    return path;
  }

  // A copy of the shared 1 s 320x240 clip under a name of the test's own.
  std::filesystem::path clip_named(const std::string& name) {
    const std::filesystem::path path = scratch() / name;
    std::filesystem::copy_file(transcoder::test::test_media().video, path);
    return path;
  }

  static Json metadata_of(const std::filesystem::path& file) {
    return transcoder::test::run_on_loop(
               [&](asio::io_context& io) { return transcoder::get_media_metadata(io, file.string()); })
        .to_json();
  }

 private:
  static inline MediaPeer* peer_ = nullptr;
};

// The keys of a JSON object in their order.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace vexmoor::uploader::test
