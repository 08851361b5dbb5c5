#pragma once
// The older media-entry road to the media service. One entry request makes
// the service create a task and an upload record and hand out two presigned
// URLs (media file and thumbnail); the transcoded file gets a URL of its own
// afterwards, the upload record is patched with its storage key, and the
// upload is confirmed. The job worker does not use this road. Base URL and
// token are read from the settings at every request; messages go to standard
// output. Loop thread only.
#include <cstdint>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/stop_token.hpp"
#include "uploader/media_upload.hpp"
#include "uploader/presigned_transfer.hpp"

namespace vexmoor::uploader {
namespace legacy_upload {

// What upload_with_legacy_api did. Identifiers are the service's own.
struct LegacyUploadResult {
  Json task_id;         // `mediaid` of the entry answer
  Json upload_id;       // the upload record
  Json media_url;       // the URL the media file went to; null until it was sent
  Json thumbnail_url;   // null unless a thumbnail was sent
  Json transcoded_url;  // storage key of the transcoded file; null unless sent

  // {"task_id", "upload_id", "media_url", "thumbnail_url", "transcoded_url"}.
  Json to_json() const;
};

// Where the transcoded file goes.
struct TranscodedTarget {
  std::string url;  // presigned PUT URL; empty when the answer had none
  std::string s3_key;
};

// This road's MIME type: the full table without ".prores".
std::string get_mime_type(const std::string& file_path);

// True for the 8-4-4-4-12 hexadecimal form, either case.
bool is_uuid(const std::string& text);

// `fps` read as a decimal number, cut toward zero; 30 when empty, not a
// number or out of range.
std::int64_t whole_fps(const std::string& fps);

// POST {api_url}/media/create; gives the answer (`mediaid`, `upload_id`,
// `upload_url`, `thumbnail_url`). `playlist_id` is sent only when it is a
// UUID ("default" and empty are dropped silently, anything else with a
// warning). Throws InvalidValueFailure "Authentication token not available"
// before any request, RuntimeFailure "Failed to create media entry: {status}
// - {body}".
Task<Json> create_media_entry(std::string filename, std::string project_id, std::string playlist_id,
                              std::int64_t width = 1920, std::int64_t height = 1080, std::string fps = "30",
                              std::int64_t size = 0, StopToken stop = {});

// POST {api_url}/uploads/confirm-upload/{upload_id} without a body. Throws
// like create_media_entry ("Failed to confirm upload: ...").
Task<Json> confirm_upload(std::string upload_id, StopToken stop = {});

// PATCH {api_url}/uploads/{upload_id} with the fields that are given and not
// empty. Without any, no request and {"message": "No updates provided"}; a
// refusal is only reported and gives {"error": body}. Throws for a missing
// token, a connection failure or an answer that is not JSON.
Task<Json> update_upload_record(std::string upload_id,
                                std::optional<std::string> transcoded_url = std::nullopt,
                                std::optional<std::string> file_status = std::nullopt,
                                std::optional<std::string> transcoded_format = std::nullopt,
                                std::optional<std::string> transcoded_resolution = std::nullopt,
                                std::optional<std::string> codec = std::nullopt, StopToken stop = {});

// PUTs the whole file, streamed from disk with its length, to `presigned_url`
// in a pool of its own within 3600 s. Content-Type: `content_type` (else the
// file's type by this road's table) when it is an image type, "video/mp4"
// otherwise. 200, 201 and 204 are success; 100 is reported once, after it.
// Throws RuntimeFailure "No presigned URL provided" for an empty URL before
// the file is looked at, "Upload failed: {status} - {body}" for another
// status, HttpRequestError when no answer came, and the file's failure.
Task<void> upload_to_presigned_url(std::string file_path, std::string presigned_url,
                                   std::optional<std::string> content_type = std::nullopt,
                                   TransferProgress progress_callback = {}, StopToken stop = {});

// POST {api_url}/uploads/generate-presigned-url/{upload_id} for the key
// "_transcoded/{filename}". Null on a refusal or any failure of the request
// or its answer; only a missing token throws (InvalidValueFailure), and a
// withdrawn request (HttpCancelled).
Task<std::optional<TranscodedTarget>> get_transcoded_presigned_url(std::string upload_id,
                                                                   std::string filename,
                                                                   std::string content_type,
                                                                   StopToken stop = {});

// The whole road: entry, media file, thumbnail (its failure only reported),
// transcoded file and record update when a transcoded file exists and a URL
// for it came, confirmation. Metadata and thumbnail come from the transcoded
// file when there is one. Progress: ("creating_entry", 0), ("uploading_original",
// 0, 100), ("generating_thumbnail", 0), ("uploading_thumbnail", 0, 100),
// ("uploading_transcoded", 0, 100), ("confirming", 0), ("complete", 100).
Task<LegacyUploadResult> upload_with_legacy_api(asio::io_context& io, std::string original_path,
                                                std::string transcoded_path, std::string project_id,
                                                std::string playlist_id, StageProgress progress_callback = {},
                                                StopToken stop = {});

}  // namespace legacy_upload

// The package offers these four of the road to the rest of the system.
using legacy_upload::confirm_upload;
using legacy_upload::create_media_entry;
using legacy_upload::update_upload_record;
using legacy_upload::upload_with_legacy_api;

}  // namespace vexmoor::uploader
