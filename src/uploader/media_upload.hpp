#pragma once
// Placing a job's files on the media service as three assets of one task:
// the original (RAW, whose upload creates the task), a WebP thumbnail, and
// the transcoded file. Each asset is initiated, sent straight to object
// storage through presigned URLs, then confirmed. Base URL and token are read
// from the settings at every request. Loop thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/stop_token.hpp"
#include "config/settings.hpp"
#include "uploader/presigned_transfer.hpp"
#include "uploader/upload_state.hpp"

namespace vexmoor::uploader {

// The MIME type of a file by its extension (case ignored);
// "application/octet-stream" for any other.
std::string get_mime_type(const std::string& file_path);

// Identifiers are the media service's own, passed on as they came.
struct AssetUploadRecord {
  Json task_id;
  Json asset_id;
  Json s3_key;  // null when the confirm answer has none
  std::string asset_category;
};

struct UploadResult {
  Json task_id;
  Json raw_asset_id;
  Json thumbnail_asset_id;   // null unless uploaded
  Json transcoded_asset_id;  // null unless uploaded

  // {"task_id", "raw_asset_id", "thumbnail_asset_id", "transcoded_asset_id"}.
  Json to_json() const;
};

// An identifier as text: strings as they are, anything else as JSON.
std::string id_text(const Json& id);

// Receives (stage, percent 0-100) on the loop; must return at once. A job's
// upload names its stages by their stage_text (uploader/upload_stage).
using StageProgress = std::function<void(const std::string& stage, int percent)>;

// POST {api_url}/mediaassets/upload. Throws InvalidValueFailure
// "Authentication token not available" before any request without a token,
// RuntimeFailure "Failed to initiate media upload: {status} - {body}".
Task<Json> initiate_media_upload(std::string project_id, std::string file_name, std::int64_t file_size,
                                 std::string content_type, AssetCategory asset_category = AssetCategory::RAW,
                                 std::optional<std::string> playlist_id = std::nullopt,
                                 std::optional<std::string> task_id = std::nullopt,
                                 std::optional<Json> meta_data = std::nullopt, StopToken stop = {});

// POST {api_url}/mediaassets/confirm; width, height and duration are sent
// when present and not zero, parts when not empty.
Task<Json> confirm_media_upload(std::string asset_id, std::vector<CompletedPart> parts = {},
                                std::optional<std::int64_t> width = std::nullopt,
                                std::optional<std::int64_t> height = std::nullopt,
                                std::optional<double> duration = std::nullopt, StopToken stop = {});

// One file as one asset: initiate, transfer (the service's strategy decides),
// confirm.
Task<AssetUploadRecord> upload_media_asset(std::string file_path, std::string project_id,
                                           AssetCategory asset_category,
                                           std::optional<std::string> playlist_id = std::nullopt,
                                           std::optional<std::string> task_id = std::nullopt,
                                           std::optional<Json> meta_data = std::nullopt,
                                           TransferProgress progress_callback = {}, StopToken stop = {});

// How far the file of one upload stage is: reported on the loop as its
// bytes go out (a few times a second at most, and once when the stage's
// transfer starts), so that a caller can tell a moving transfer from a held
// one and measure the rate of what really moved.
struct TransferBytes {
  std::string stage;            // stage_text of the asset's UploadStage
  std::uint64_t file_size = 0;  // the file actually sent
  std::uint64_t stored = 0;     // already in storage from an earlier attempt: not sent again
  std::uint64_t moved = 0;      // sent in this attempt so far; a part sent again counts again
};

// What an earlier attempt of the same upload achieved, and where to tell
// this attempt's steps.
struct UploadContinuation {
  UploadState previous;
  std::shared_ptr<UploadJournal> journal;  // may be null
  // Called on the loop once an asset's bytes are in storage and before it
  // is confirmed, with the asset and the file that was sent. What it throws
  // ends the upload with that asset unconfirmed.
  std::function<void(AssetCategory, const std::string& file_path)> before_confirm;
  // Bytes as they move to storage; see TransferBytes.
  std::function<void(const TransferBytes&)> on_bytes;
};

// A job's files: RAW, then a thumbnail (its failure only logged), then the
// transcoded file when it exists. Metadata and thumbnail come from the
// transcoded file when there is one. With an earlier attempt's state,
// confirmed assets are not sent again (a confirmed thumbnail is not made
// again either), the others join its task, and an asset whose URLs still
// work sends only what storage has not accepted; expired URLs, a file of
// another size, storage's refusal of an expired request or of an upload it
// no longer holds, or the media service no longer knowing the asset initiate
// the asset afresh. When the media service no longer knows the earlier task,
// every asset is sent again in a new task and the journal forgets the old
// one. A confirm answered 409 (completed already) counts as confirmed.
Task<UploadResult> upload_files_v2(asio::io_context& io, std::string original_path,
                                   std::string transcoded_path, std::string project_id,
                                   std::optional<std::string> playlist_id = std::nullopt,
                                   StageProgress progress_callback = {}, StopToken stop = {},
                                   UploadContinuation continuation = {});

}  // namespace vexmoor::uploader
