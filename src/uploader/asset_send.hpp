#pragma once
// One asset of the media asset road (inside the uploader only): initiated,
// sent to storage and confirmed, or continued from what an earlier attempt
// of the same upload achieved, every step told to the journal. Loop thread
// only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/errors.hpp"
#include "common/stop_token.hpp"
#include "uploader/media_upload.hpp"

namespace vexmoor::uploader::detail {

// The media service answered with a status other than 200 or 201; the
// message is "{failure}: {status} - {body}".
struct ServiceRefusal : RuntimeFailure {
  ServiceRefusal(const std::string& message, int status_code, std::string answer)
      : RuntimeFailure(message), status(status_code), body(std::move(answer)) {}
  int status;
  std::string body;
};

// The media service refused to let an asset join the task an earlier attempt
// made: the upload starts again in a new task. Not a std::exception, so that
// no step that tolerates failures (the thumbnail's) keeps it.
struct TaskForgotten {
  std::string reason;
};

// What the caller's before_confirm threw, carried past the steps that
// tolerate failures; the upload ends with `error` itself.
struct HookFailure {
  std::exception_ptr error;
};

// The bytes of one stage's file to the caller's on_bytes: one report when a
// transfer starts, at most four a second while bytes move, and the last count
// once the transfer has ended.
class ByteReporter {
 public:
  ByteReporter(std::function<void(const TransferBytes&)> sink, std::string stage);
  void start(std::uint64_t file_size, std::uint64_t stored);
  void add(std::uint64_t bytes);
  void finish();

 private:
  static constexpr std::chrono::milliseconds INTERVAL{250};
  void emit();

  std::function<void(const TransferBytes&)> sink_;
  TransferBytes bytes_;
  std::chrono::steady_clock::time_point last_{};
  bool pending_ = false;
};

struct AssetSend {
  std::string file_path;
  std::string project_id;
  AssetCategory category = AssetCategory::RAW;
  std::optional<std::string> playlist_id;
  std::optional<std::string> task_id;
  std::optional<Json> meta_data;
  TransferProgress progress;
  StopToken stop;
  const AssetState* earlier = nullptr;
  std::shared_ptr<UploadJournal> journal;
  // The task is the one an earlier attempt made: a refusal to join it is
  // TaskForgotten.
  bool task_from_earlier = false;
  std::function<void(AssetCategory, const std::string&)> before_confirm;
  std::shared_ptr<ByteReporter> bytes;  // null: nobody asked
};

// The asset, initiated afresh unless `earlier` can be continued. A 409 to
// the confirm (the media service completed the asset already) counts as
// confirmed.
Task<AssetUploadRecord> send_asset(AssetSend send);

// `send_asset`, once more from a fresh initiate when the earlier attempt's
// asset cannot be continued: storage refuses its URLs as expired or no longer
// holds its multipart upload, or the media service no longer knows the asset.
Task<AssetUploadRecord> continue_asset(AssetSend send);

}  // namespace vexmoor::uploader::detail
