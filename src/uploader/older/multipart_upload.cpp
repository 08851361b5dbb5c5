/*
 * Uploads media files through presigned URLs and registers them with the service as one media
 * record. upload_files is the full run: it probes the media, tries a thumbnail, sends the original
 * and any transcoded file, and passes the resulting storage keys to create_media_record. Each of
 * these files goes through upload_file, which picks a single PUT or a multipart transfer by size.
 * Both ways return the storage key as text and report 100 once the transfer is complete. The
 * record comes last because it needs the keys.
 */
#include "uploader/older/multipart_upload.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "common/working_files.hpp"
#include "platform/system.hpp"
#include "transcoder/thumbnail.hpp"
#include "uploader/http_client.hpp"
#include "uploader/older/presigned.hpp"
#include "uploader/upload_support.hpp"

namespace vexmoor::uploader::multipart {
namespace {

using detail::finish_thumbnail;
using detail::member_or_null;
using detail::say;

namespace fs = std::filesystem;

// A storage key as text; empty when the service gave none.
std::string key_text(const Json& key) {
  // Null is handled apart so that a missing key becomes an empty string instead of going through
  // id_text.
  return key.is_null() ? std::string() : id_text(key);
}

std::uint64_t size_of(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(platform::path_from_utf8(path), error);
  // Raised for whatever reason the size cannot be read, not just for a missing file.
  if (error) throw FileNotFoundFailure(fmt::format("No such file or directory: '{}'", path));
  return size;
}

// Capped at 99 because the parts still have to be joined after the last one is sent;
// multipart_upload reports 100 after that. 5 of 20 bytes give 25, and 20 of 20 give 99. A total of
// zero gives 99 and avoids the division.
int share_of(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 99;
  return std::min(99, static_cast<int>(static_cast<double>(sent) / static_cast<double>(total) * 100.0));
}

}  // namespace

std::string fps_text(const transcoder::VideoInfo& info) {
  // An unknown rate and a rate of zero both become "30".
  if (!info.fps || *info.fps == 0) return "30";
  // A rate marked as whole is written without a fraction: 25 gives "25", while 25.0 without the
  // mark gives "25.0" below.
  if (info.fps_is_whole) return fmt::format("{}", static_cast<std::int64_t>(*info.fps));
  // Shortest text that reads back as the same double, always with a
  // fraction or exponent, as the rate is a real number.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, *info.fps);
  std::string text(buffer, written.ptr);
  // The letters cover an exponent, "nan" and "inf", which must not get a ".0" appended. 29.97
  // already has its point and stays as it is.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

Task<std::string> simple_upload(asio::io_context& io, std::string file_path, std::string file_name,
                                std::string file_type, std::uint64_t file_size, std::string playlist_id,
                                std::string project_id, TransferProgress progress_callback) {
  // The file being sent is itself probed here, whichever file it is, because the request for the
  // URL carries dimensions and rate.
  const transcoder::VideoInfo info = co_await transcoder::get_video_info(io, file_path);
  // Zero is treated like a missing value, so the service is not told of an empty picture.
  const std::int64_t width = info.width && *info.width != 0 ? *info.width : 1920;
  const std::int64_t height = info.height && *info.height != 0 ? *info.height : 1080;
  std::string fps = fps_text(info);

  // Arguments are named first throughout: g++ 12 may destroy temporaries
  // made inside a co_await expression twice.
  std::string type = file_type;
  const Json target =
      co_await presigned::get_presigned_url(file_name, std::move(type), std::move(playlist_id),
                                            std::move(project_id), width, height, std::move(fps));
  // Empty texts count as not given, as everywhere in the service's answers.
  const Json& url = detail::first_given(target, {"uploadUrl", "upload_url"});
  if (!url.is_string()) throw RuntimeFailure("No upload URL received");
  const Json& key = detail::first_given(target, {"fileKey", "file_key"});

  // Streamed from disk rather than read whole: the bytes on the wire are the
  // same, with the size taken before as Content-Length.
  HttpRequest request;
  request.method = "PUT";
  request.url = url.get<std::string>();
  request.headers = {{"Content-Type", file_type}};
  request.body = FileBody{platform::path_from_utf8(file_path), 0, file_size};
  auto sending = request_once(std::move(request));
  const HttpResponse response = co_await std::move(sending);
  // 204 is accepted too, as a storage server may answer a PUT without a body.
  if (response.status != 200 && response.status != 201 && response.status != 204) {
    throw RuntimeFailure(
        fmt::format("Upload failed: {} - {}", response.status, to_valid_utf8(response.body)));
  }
  if (progress_callback) progress_callback(100);
  // A missing key does not fail the upload; the caller gets an empty string.
  co_return key_text(key);
}

Task<std::string> multipart_upload(std::string file_path, std::string file_name, std::string file_type,
                                   std::uint64_t file_size, std::string playlist_id, std::string project_id,
                                   TransferProgress progress_callback) {
  const auto announced = static_cast<std::int64_t>(file_size);
  const Json answer = co_await presigned::initiate_multipart_upload(
      std::move(file_name), std::move(file_type), announced, std::move(playlist_id), std::move(project_id));
  // Both are references into the answer, and the upload id is read again after the parts are sent,
  // so the answer must not be moved or changed before then.
  const Json& upload_id = member_or_null(answer, "multipart_upload_id");
  const Json& listed = member_or_null(answer, "presigned_urls");
  // Without an id the parts could not be joined, and without URLs there is nowhere to send them,
  // so either one missing ends the upload before a byte is sent.
  if (upload_id.is_null() || !listed.is_array() || listed.empty())
    throw RuntimeFailure("Failed to initiate multipart upload");

  // An entry is {part_number, presigned_url} or a bare URL numbered by its
  // place in the list; anything else fails the upload naming what is wrong.
  std::vector<PartUrl> part_urls;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Json& entry = listed[i];
    if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) {
      // Part numbers start at 1, so the entry at index 0 becomes part 1. An empty string does not
      // come here but goes to listed_part.
      part_urls.push_back({static_cast<int>(i + 1), entry.get<std::string>()});
    } else {
      const auto part =
          detail::listed_part(entry, "part_number", "presigned_url", fmt::format("presigned_urls[{}]", i),
                              "Failed to initiate multipart upload");
      part_urls.push_back({part.part_number, part.url});
    }
  }

  // The URLs are moved in; from here on the part numbers and sizes come from the returned list.
  auto sending =
      upload_parts(platform::path_from_utf8(file_path), file_size, std::move(part_urls), PartRoad::playlist);
  std::vector<SentPart> sent = co_await std::move(sending);

  // Counted once every part is done, in the order of the entries.
  std::uint64_t sent_bytes = 0;
  // With parts of 40, 40 and 20 bytes out of 100 the reports are 40, 80 and 99; the final 100
  // follows the completion call.
  for (const SentPart& part : sent) {
    sent_bytes += part.size;
    if (progress_callback) progress_callback(share_of(sent_bytes, file_size));
  }
  // Storage of the S3 kind wants the parts listed in ascending order on completion. Sorting comes
  // after the progress loop, which goes by the order of the entries.
  std::sort(sent.begin(), sent.end(),
            [](const SentPart& a, const SentPart& b) { return a.part_number < b.part_number; });
  Json parts = Json::array();
  for (const SentPart& part : sent) {
    Json completed = Json::object();
    completed["part_number"] = part.part_number;
    // The etag is what the storage answered for the part, passed back so that the completion can
    // name exactly what was stored.
    completed["etag"] = part.etag;
    parts.push_back(std::move(completed));
  }
  std::string id = id_text(upload_id);
  // The parts become one file with this call, so a failure here throws before 100 is reported.
  co_await presigned::complete_multipart_upload(std::move(id), std::move(parts));
  if (progress_callback) progress_callback(100);
  co_return key_text(member_or_null(answer, "file_key"));
}

Task<std::string> upload_file(asio::io_context& io, std::string file_path, std::string playlist_id,
                              std::string project_id, TransferProgress progress_callback) {
  // Name, size and type are all worked out before file_path is moved into one of the two calls
  // below.
  std::string file_name = platform::path_from_utf8(file_path).filename().string();
  const std::uint64_t file_size = size_of(file_path);
  std::string file_type = presigned::get_mime_type(file_path);
  // A file of exactly the threshold size still goes as a single PUT. The multipart way needs no io
  // because it does not probe the file.
  if (file_size > MULTIPART_THRESHOLD) {
    co_return co_await multipart_upload(std::move(file_path), std::move(file_name), std::move(file_type),
                                        file_size, std::move(playlist_id), std::move(project_id),
                                        std::move(progress_callback));
  }
  co_return co_await simple_upload(io, std::move(file_path), std::move(file_name), std::move(file_type),
                                   file_size, std::move(playlist_id), std::move(project_id),
                                   std::move(progress_callback));
}

Task<Json> upload_files(asio::io_context& io, std::string original_path, std::string transcoded_path,
                        std::string playlist_id, std::string project_id, StageProgress progress_callback) {
  const std::string file_name = platform::path_from_utf8(original_path).filename().string();
  // Read first, so a missing original fails before any probing or thumbnail work. This size goes
  // into the media record, even when the other details come from the transcoded file.
  const std::uint64_t file_size = size_of(original_path);
  std::error_code ec;
  // An error while looking for the file counts as no transcoded file; the original is then probed
  // instead.
  const bool has_transcoded =
      !transcoded_path.empty() && fs::exists(platform::path_from_utf8(transcoded_path), ec);
  const std::string probe_file = has_transcoded ? transcoded_path : original_path;
  const auto report = [&](const char* stage, int percent) {
    if (progress_callback) progress_callback(stage, percent);
  };
  // The returned function owns copies of the callback and the stage name, as it is handed on to
  // other coroutines. Without a callback it is empty, and the transfers test for that before
  // calling it.
  const auto stage_progress = [&](const char* stage) -> TransferProgress {
    if (!progress_callback) return {};
    return
        [callback = progress_callback, stage = std::string(stage)](int percent) { callback(stage, percent); };
  };

  const transcoder::MediaMetadata metadata = co_await transcoder::get_media_metadata(io, probe_file);
  say(fmt::format("[Upload] Video metadata: {}", metadata.to_json().dump()));

  // Stays empty unless the thumbnail was really sent, so the record can be created without one.
  std::optional<std::string> thumbnail_key;
  std::string thumbnail;
  // co_await is not allowed inside a catch handler, so a cancellation is kept here until
  // finish_thumbnail can be awaited below.
  std::exception_ptr cancelled;
  try {
    report("generating_thumbnail", 0);
    transcoder::ThumbnailOptions options;
    options.width = 320;
    options.height = -1;
    options.quality = 85;
    thumbnail = co_await transcoder::generate_thumbnail(io, probe_file, std::move(options));
    say(fmt::format("[Upload] Thumbnail generated: {}", thumbnail));
    if (!thumbnail.empty() && fs::exists(platform::path_from_utf8(thumbnail), ec)) {
      report("uploading_thumbnail", 0);
      TransferProgress progress = stage_progress("uploading_thumbnail");
      // playlist_id and project_id are passed as copies because the later uploads and the record
      // need them again.
      thumbnail_key = co_await upload_file(io, thumbnail, playlist_id, project_id, std::move(progress));
      say(fmt::format("[Upload] Thumbnail uploaded: {}", *thumbnail_key));
    }
  } catch (const HttpCancelled&) {
    cancelled = std::current_exception();
  } catch (const std::exception& e) {
    say(fmt::format("[Upload] Warning: Thumbnail generation failed: {}", e.what()));
  }
  co_await finish_thumbnail(thumbnail, cancelled);

  report("uploading_original", 0);
  TransferProgress original_progress = stage_progress("uploading_original");
  // A failure here is not caught, so no media record is created for an original that did not
  // arrive.
  std::string original_key =
      co_await upload_file(io, original_path, playlist_id, project_id, std::move(original_progress));

  std::optional<std::string> transcoded_key;
  // Checked again because the file may have gone in the meantime; its key then stays empty and the
  // record is created without it.
  if (has_transcoded && fs::exists(platform::path_from_utf8(transcoded_path), ec)) {
    report("uploading_transcoded", 0);
    TransferProgress transcoded_progress = stage_progress("uploading_transcoded");
    transcoded_key =
        co_await upload_file(io, transcoded_path, playlist_id, project_id, std::move(transcoded_progress));
  }

  // These values describe the probed file, which is the transcoded one when it exists, while the
  // name and size passed below are the original's.
  presigned::MediaDetails details;
  details.duration = metadata.duration;
  details.width = metadata.width;
  details.height = metadata.height;
  details.fps = metadata.fps;
  details.thumbnail_key = thumbnail_key;
  details.codec = metadata.codec;
  details.bit_rate = metadata.bit_rate;
  details.pixel_format = metadata.pixel_format;
  details.audio_codec = metadata.audio_codec;
  details.audio_sample_rate = metadata.audio_sample_rate;
  details.audio_channels = metadata.audio_channels;
  std::string name = file_name;
  // Last use of the playlist id and the keys, so they can be moved. The service's answer to this
  // call is the result of the whole run.
  co_return co_await presigned::create_media_record(std::move(playlist_id), std::move(name),
                                                    std::move(original_key), std::move(transcoded_key),
                                                    static_cast<std::int64_t>(file_size), std::move(details));
}

}  // namespace vexmoor::uploader::multipart
