#pragma once
// The playlist road: every file of a job (thumbnail, original, transcoded) is
// stored on its own, up to MULTIPART_THRESHOLD through an upload entry and
// one presigned URL, above it through a multipart upload whose parts go out
// side by side; then one media record on the playlist ties the keys together.
// Writes its few messages to standard output, not the log. Loop thread only.
#include <cstdint>
#include <string>

#include "common/asio.hpp"
#include "transcoder/probe.hpp"
#include "uploader/media_upload.hpp"
#include "uploader/presigned_transfer.hpp"

namespace vexmoor::uploader::multipart {

// A file larger than this goes by multipart upload; one of this size or
// smaller by a single URL. Part size, parallel parts and attempts are those
// of the asset road (PART_SIZE, MAX_CONCURRENT_UPLOADS, MAX_RETRIES).
inline constexpr std::uint64_t MULTIPART_THRESHOLD = 50 * 1024 * 1024;

// The frame rate as the upload entry carries it: a measured rate in its
// shortest exact decimal form ("25.0", "29.97002997002997"), the probe's
// whole-number fallback as a whole number ("24"), "30" when absent or 0.
std::string fps_text(const transcoder::VideoInfo& info);

// A job's files: thumbnail, original, transcoded file when it exists, then
// the media record; gives the record's identifier. The playlist comes before
// the project. A thumbnail failure is only written out.
Task<Json> upload_files(asio::io_context& io, std::string original_path, std::string transcoded_path,
                        std::string playlist_id, std::string project_id,
                        StageProgress progress_callback = {});

// One file by the road its size selects; gives its storage key.
Task<std::string> upload_file(asio::io_context& io, std::string file_path, std::string playlist_id,
                              std::string project_id, TransferProgress progress_callback = {});

// Upload entry, presigned URL, one PUT streamed from disk with `file_size` as
// its Content-Length, no second attempt; reports 100 and gives the key.
// RuntimeFailure "No upload URL received", "Upload failed: {status} - {body}".
Task<std::string> simple_upload(asio::io_context& io, std::string file_path, std::string file_name,
                                std::string file_type, std::uint64_t file_size, std::string playlist_id,
                                std::string project_id, TransferProgress progress_callback = {});

// Initiate, send the parts the playlist road's way, complete with the parts
// in ascending order; gives the key from the initiate answer. Progress comes
// once all parts are done: per part min(99, share sent), then 100.
// RuntimeFailure "Failed to initiate multipart upload" for an answer without
// an identifier or part URLs, "Failed to initiate multipart upload:
// presigned_urls[i]... is not ..." naming a member of the wrong type, and
// "The part URLs do not cover the file: ..." before any part is sent.
Task<std::string> multipart_upload(std::string file_path, std::string file_name, std::string file_type,
                                   std::uint64_t file_size, std::string playlist_id, std::string project_id,
                                   TransferProgress progress_callback = {});

}  // namespace vexmoor::uploader::multipart
