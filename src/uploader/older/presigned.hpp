#pragma once
// Requests of the playlist road to the media service: upload entries with one
// presigned URL for small files, client-driven multipart uploads for large
// ones, and the media record that ties a job's stored files together on a
// playlist. Base URL and token are read from the settings at every request;
// every request but the media record fails with InvalidValueFailure
// "Authentication token not available" before it is sent without a token.
// Writes no messages. Loop thread only.
#include <cstdint>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "config/settings.hpp"

namespace vexmoor::uploader::presigned {

using Json = config::Json;

// The MIME type of a file among the video types this road announces (case
// ignored); "application/octet-stream" for any other, images included.
std::string get_mime_type(const std::string& file_path);

// POST {api_url}/uploads/entry-datas?media_type={media_type}; gives the
// answer. RuntimeFailure "Failed to create upload entry: {status} - {body}".
Task<Json> create_upload_entry(std::string file_name, std::int64_t width, std::int64_t height,
                               std::string fps, std::string project_id, std::string playlist_id,
                               std::string media_type = "VIDEO");

// POST {api_url}/uploads/generate-presigned-url/{upload_id}; gives the answer.
// RuntimeFailure "Failed to generate presigned URL: {status} - {body}".
Task<Json> generate_presigned_url(std::string upload_id, std::string file_key, std::string file_type);

// An upload entry and its presigned URL: {"upload_id", "uploadUrl",
// "upload_url", "fileKey", "file_key"}, the key being
// "uploads/{upload_id}/{file_name}". RuntimeFailure "No upload entry created"
// or "No upload_id in response" for an entry answer without them.
Task<Json> get_presigned_url(std::string file_name, std::string file_type, std::string playlist_id,
                             std::string project_id, std::int64_t width = 1920, std::int64_t height = 1080,
                             std::string fps = "30");

// POST {api_url}/multipart-upload/initiate; gives the answer. RuntimeFailure
// "Failed to initiate multipart upload: {status} - {body}".
Task<Json> initiate_multipart_upload(std::string file_name, std::string file_type, std::int64_t file_size,
                                     std::string playlist_id, std::string project_id);

// POST {api_url}/multipart-upload/{id}/complete with `parts` (objects with
// `part_number`, else `partNumber`, and `etag`). Only 200 is success:
// RuntimeFailure "Failed to complete multipart upload: {status} - {body}".
Task<Json> complete_multipart_upload(std::string multipart_upload_id, Json parts);

// What a media record says about the file besides its name, keys and size;
// all taken from the metadata record.
struct MediaDetails {
  std::optional<double> duration;  // sent as null when absent, like width, height and fps
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> fps;
  std::optional<std::string> thumbnail_key;  // the rest only when non-empty / non-zero
  std::optional<std::string> codec;
  std::optional<std::int64_t> bit_rate;
  std::optional<std::string> pixel_format;
  std::optional<std::string> audio_codec;
  std::optional<std::int64_t> audio_sample_rate;
  std::optional<std::int64_t> audio_channels;
};

// POST {api_url}/playlists/{playlist_id}/media; gives the answer's `id`, else
// its `mediaId`, else null. Does not test for the token: without one it sends
// "Bearer " and the service decides. RuntimeFailure "Failed to create media
// record: {status} - {body}".
Task<Json> create_media_record(std::string playlist_id, std::string file_name, std::string original_key,
                               std::optional<std::string> transcoded_key, std::int64_t file_size,
                               MediaDetails details = {});

}  // namespace vexmoor::uploader::presigned
