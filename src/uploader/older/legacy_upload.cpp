/*
 * Sends one media file, with an optional transcoded copy and a generated thumbnail, to the media
 * service and prints its steps to standard output. upload_with_legacy_api drives the rest in a
 * fixed order: measure and probe, create the entry, PUT the original, try the thumbnail, PUT the
 * transcoded file and patch the record, then confirm. The entry answer supplies the upload id and
 * the first presigned URLs, so the later steps cannot run ahead of it. Requests to the service go
 * through call_service with the bearer token; file bodies go to presigned URLs through
 * upload_to_presigned_url without it.
 */
#include "uploader/older/legacy_upload.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/decimal.hpp"
#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "common/working_files.hpp"
#include "config/settings.hpp"
#include "platform/system.hpp"
#include "transcoder/probe.hpp"
#include "transcoder/thumbnail.hpp"
#include "uploader/http_client.hpp"
#include "uploader/mime_types.hpp"
#include "uploader/upload_support.hpp"

namespace vexmoor::uploader::legacy_upload {
namespace {

using detail::finish_thumbnail;
using detail::measure_file;
using detail::member_or_null;
using detail::say;
using detail::shown;

namespace fs = std::filesystem;

// Set on the file PUTs alone; call_service leaves the timeout of its requests at the default.
constexpr std::chrono::seconds TRANSFER_TIMEOUT{3600};
constexpr double MEGABYTE = 1024.0 * 1024.0;

// This road writes its messages to standard output, not to the log.

// The member as text when it is a non-empty string.
std::optional<std::string> text_member(const Json& object, const char* key) {
  // An empty string counts as absent, which lets callers chain fallbacks: with "presigned_url"
  // given as "", get_transcoded_presigned_url goes on to "url".
  const Json& value = member_or_null(object, key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

// Floats are cut toward zero, so 1919.9 gives 1919. A missing, null or text member gives the
// fallback, and a number written as text is not parsed. A zero is a number like the others and is
// kept.
std::int64_t whole_member(const Json& object, const char* key, std::int64_t fallback) {
  const Json& value = member_or_null(object, key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return fallback;
}

// An unset and an empty token fail alike, so no request goes out with a bare "Bearer " header. The
// public calls below also run this first and drop the result, purely to fail before they print or
// send anything.
std::string bearer_token() {
  const auto& token = config::get_settings().auth_token;
  if (!token || token->empty()) throw InvalidValueFailure("Authentication token not available");
  return *token;
}

// One request to the media service in a pool of its own. Without `body` the
// request carries no bytes (Content-Length 0), yet still the JSON type.
Task<HttpResponse> call_service(std::string method, std::string path, std::optional<Json> body,
                                StopToken stop) {
  // The parameters are taken by value because this is a coroutine: its frame must own them while
  // the request is under way.
  HttpRequest request;
  request.method = std::move(method);
  request.headers = {{"Authorization", "Bearer " + bearer_token()}, {"Content-Type", "application/json"}};
  // The path is appended as it stands, so callers pass it with its leading slash.
  request.url = config::get_settings().api_url + path;
  // A file name on disk need not be UTF-8; it goes out with U+FFFD in its place.
  request.body = body ? body->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string();
  request.stop = std::move(stop);
  co_return co_await request_once(std::move(request));
}

// Turns the JSON library's parse error into a RuntimeFailure, so callers see a damaged answer as
// the same kind of failure as a refused request.
Json parse_answer(const HttpResponse& response) {
  try {
    return Json::parse(response.body);
  } catch (const Json::parse_error& e) {
    throw RuntimeFailure(fmt::format("Invalid JSON answer from the media service: {}", e.what()));
  }
}

// The body comes from the network and may hold broken UTF-8, so it is repaired before it becomes
// part of an exception message.
std::string failure_text(const char* what, const HttpResponse& response) {
  return fmt::format("{}: {} - {}", what, response.status, to_valid_utf8(response.body));
}

// Binary megabytes with one decimal: 1572864 bytes give "1.5".
std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / MEGABYTE);
}

// The type the storage is told: image types as they are, everything else as
// MP4 video, which is what the front end plays.
std::string announced_type(const std::string& type) {
  // "image/webp" stays as it is, while "audio/mpeg" and the fallback "application/octet-stream"
  // both become "video/mp4".
  return type.starts_with("image/") ? type : "video/mp4";
}

}  // namespace

Json LegacyUploadResult::to_json() const {
  // All five keys are written each time; a step that did not happen shows as null rather than as a
  // missing key.
  Json json = Json::object();
  json["task_id"] = task_id;
  json["upload_id"] = upload_id;
  json["media_url"] = media_url;
  json["thumbnail_url"] = thumbnail_url;
  json["transcoded_url"] = transcoded_url;
  return json;
}

std::string get_mime_type(const std::string& file_path) {
  // Built on the first call and kept from then on. A ".prores" file therefore falls outside the
  // table and gets "application/octet-stream", which announced_type turns into "video/mp4" for the
  // PUT.
  static const MimeTable table = MimeTable::without({".prores"});
  return table.type_of(file_path);
}

bool is_uuid(const std::string& text) {
  // 32 hexadecimal digits and 4 dashes make 36 characters; the fixed length also keeps the dash
  // positions below within the text.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters: isxdigit is undefined for negative values, which a plain char can hold for
    // bytes above 127. Version and variant digits are not checked.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::int64_t whole_fps(const std::string& fps) {
  constexpr std::int64_t fallback = 30;
  std::string_view text = fps;
  // The surrounding blanks are cut off first, and text made of blanks alone counts as empty. "
  // 29.97 " becomes "29.97" and ends as 29.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return fallback;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  // One leading plus sign is dropped before parsing, so "+25" reads as 25.
  if (text.starts_with('+')) text.remove_prefix(1);
  const std::optional<double> value = parse_double(text);
  // Infinity and NaN are refused here, so the range check below compares finite numbers only.
  if (!value || !std::isfinite(*value)) return fallback;
  const double whole = std::trunc(*value);
  // Beyond the range of the integer it becomes, it is no frame rate either.
  if (whole < -9.0e18 || whole > 9.0e18) return fallback;
  return static_cast<std::int64_t>(whole);
}

Task<Json> create_media_entry(std::string filename, std::string project_id, std::string playlist_id,
                              std::int64_t width, std::int64_t height, std::string fps, std::int64_t size,
                              StopToken stop) {
  // Called for its exception only; call_service reads the token again when it builds the header.
  bearer_token();
  Json body = Json::object();
  body["filename"] = filename;
  body["projectid"] = project_id;
  body["width"] = width;
  body["height"] = height;
  // The service gets a whole number, so a rate of "23.976" is sent as 23.
  body["fps"] = whole_fps(fps);
  body["size"] = size;
  // An empty id and "default" both mean that no playlist was chosen, so they are left out without
  // a warning.
  if (!playlist_id.empty() && playlist_id != "default") {
    // The service refuses a playlist that is not a UUID; the media is
    // better stored without one than not at all.
    if (is_uuid(playlist_id)) {
      body["playlistid"] = playlist_id;
    } else {
      say(fmt::format("[LegacyUpload] Warning: Invalid playlist_id '{}', omitting from request",
                      playlist_id));
    }
  }
  say("[Upload] Creating media entry on server...");
  std::string method = "POST";
  std::string path = "/media/create";
  std::optional<Json> payload = std::move(body);
  const HttpResponse response =
      co_await call_service(std::move(method), std::move(path), std::move(payload), std::move(stop));
  // Other statuses throw, since without the ids and URLs of this answer the rest of the upload has
  // nothing to work with.
  if (response.status != 200 && response.status != 201) {
    throw RuntimeFailure(failure_text("Failed to create media entry", response));
  }
  co_return parse_answer(response);
}

Task<Json> confirm_upload(std::string upload_id, StopToken stop) {
  bearer_token();
  say("[Upload] Confirming upload with server...");
  std::string method = "POST";
  std::string path = "/uploads/confirm-upload/" + upload_id;
  // An empty optional makes call_service send no bytes; a JSON null or an empty object would go
  // out as text.
  std::optional<Json> no_body;
  const HttpResponse response =
      co_await call_service(std::move(method), std::move(path), std::move(no_body), std::move(stop));
  if (response.status != 200 && response.status != 201) {
    throw RuntimeFailure(failure_text("Failed to confirm upload", response));
  }
  // Parsed before success is printed, so an answer that is not JSON fails the confirmation even
  // with status 200.
  Json answer = parse_answer(response);
  say("[Upload] ✅ Upload confirmed");
  co_return answer;
}

Task<Json> update_upload_record(std::string upload_id, std::optional<std::string> transcoded_url,
                                std::optional<std::string> file_status,
                                std::optional<std::string> transcoded_format,
                                std::optional<std::string> transcoded_resolution,
                                std::optional<std::string> codec, StopToken stop) {
  // Runs ahead of the check for an empty update, so a missing token throws even when there is
  // nothing to send.
  bearer_token();
  Json body = Json::object();
  // Pointers avoid copying the texts; they point at the coroutine's own parameters, which live
  // until it ends.
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"transcoded_url", &transcoded_url},
      {"file_status", &file_status},
      {"transcoded_format", &transcoded_format},
      {"transcoded_resolution", &transcoded_resolution},
      {"codec", &codec},
  };
  for (const auto& [name, value] : fields) {
    // An empty text is treated like one not given, so this call cannot be used to clear a field on
    // the record.
    if (*value && !(*value)->empty()) body[name] = **value;
  }
  if (body.empty()) {
    Json nothing = Json::object();
    nothing["message"] = "No updates provided";
    co_return nothing;
  }
  std::string method = "PATCH";
  std::string path = "/uploads/" + upload_id;
  std::optional<Json> payload = std::move(body);
  const HttpResponse response =
      co_await call_service(std::move(method), std::move(path), std::move(payload), std::move(stop));
  // 202 counts as success here, unlike in the create and confirm calls.
  if (response.status != 200 && response.status != 201 && response.status != 202) {
    // The files are stored either way; a record left unpatched is not worth
    // failing the upload for.
    say(fmt::format("[Upload] Warning: Failed to update transcoded URL: {}", response.status));
    Json refused = Json::object();
    refused["error"] = to_valid_utf8(response.body);
    co_return refused;
  }
  co_return parse_answer(response);
}

Task<void> upload_to_presigned_url(std::string file_path, std::string presigned_url,
                                   std::optional<std::string> content_type,
                                   TransferProgress progress_callback, StopToken stop) {
  // Checked before the file is touched. An entry answer without an upload URL reaches this point
  // as an empty string.
  if (presigned_url.empty()) throw RuntimeFailure("No presigned URL provided");
  const std::string file_name = platform::path_from_utf8(file_path).filename().string();
  // The body is streamed with the length the file has now.
  const fs::path measured = platform::path_from_utf8(file_path);
  auto measuring = measure_file(measured);
  // The length measured here is used for both the message and the body, so the two agree.
  const std::uint64_t length = co_await std::move(measuring);
  // Even a type given by the caller passes through announced_type, so a caller that has a URL
  // signed must have it signed for the result of that function.
  const std::string type = announced_type(content_type ? *content_type : get_mime_type(file_path));

  say(fmt::format("[Upload] Uploading {} ({} MB)...", file_name, megabytes(length)));
  say(fmt::format("[Upload] Using Content-Type: {}", type));
  // Redaction comes before shortening, so the cut is applied to the text that is already redacted.
  say(fmt::format("[Upload] Presigned URL: {}...", utf8_prefix(redact_url(presigned_url), 100)));

  HttpRequest request;
  request.method = "PUT";
  request.url = presigned_url;
  // No bearer token is added: a presigned URL carries its authorization in itself, and this
  // request goes to that URL rather than to the service's API.
  request.headers = {{"Content-Type", type}};
  request.body = FileBody{platform::path_from_utf8(file_path), 0, length};
  request.timeout = TRANSFER_TIMEOUT;
  request.stop = std::move(stop);
  const HttpResponse response = co_await request_once(std::move(request));
  // 204 is accepted besides 200 and 201 because a storage server may answer a PUT without a body.
  if (response.status != 200 && response.status != 201 && response.status != 204) {
    throw RuntimeFailure(failure_text("Upload failed", response));
  }
  say(fmt::format("[Upload] Upload complete: {}", file_name));
  // The one progress report of the transfer. Callers that want a 0 at the start send it
  // themselves, as upload_with_legacy_api does.
  if (progress_callback) progress_callback(100);
}

Task<std::optional<TranscodedTarget>> get_transcoded_presigned_url(std::string upload_id,
                                                                   std::string filename,
                                                                   std::string content_type, StopToken stop) {
  // Kept outside the try block, where a missing token would be turned into an empty result like
  // the other failures.
  bearer_token();
  // For "clip.mp4" the requested key is "_transcoded/clip.mp4"; it also serves as the result's key
  // when the answer names none.
  const std::string file_key = "_transcoded/" + filename;
  Json body = Json::object();
  body["file_key"] = file_key;
  body["file_type"] = content_type;
  Json answer;
  try {
    std::string method = "POST";
    std::string path = "/uploads/generate-presigned-url/" + upload_id;
    std::optional<Json> payload = std::move(body);
    const HttpResponse response =
        co_await call_service(std::move(method), std::move(path), std::move(payload), std::move(stop));
    if (response.status != 200 && response.status != 201) co_return std::nullopt;
    // Parsed directly rather than with parse_answer, since the handler below turns either
    // exception into an empty result.
    answer = Json::parse(response.body);
  } catch (const HttpCancelled&) {
    throw;
  } catch (const std::exception&) {
    // Without a URL the transcoded file is simply not sent.
    co_return std::nullopt;
  }
  if (!answer.is_object()) co_return std::nullopt;
  TranscodedTarget target;
  // The first non-empty text wins: "presigned_url", then "url", then an empty string. An empty URL
  // still yields a target, and the PUT to it then throws.
  target.url = text_member(answer, "presigned_url").value_or(text_member(answer, "url").value_or(""));
  target.s3_key = text_member(answer, "file_key").value_or(text_member(answer, "s3_key").value_or(file_key));
  co_return target;
}

Task<LegacyUploadResult> upload_with_legacy_api(asio::io_context& io, std::string original_path,
                                                std::string transcoded_path, std::string project_id,
                                                std::string playlist_id, StageProgress progress_callback,
                                                StopToken stop) {
  // Captures by reference, which holds because it is used only inside this coroutine. The
  // functions made by stage_progress are handed to other calls, so they own copies of the callback
  // and the stage name.
  const auto report = [&](const char* stage, int percent) {
    if (progress_callback) progress_callback(stage, percent);
  };
  const auto stage_progress = [&](const char* stage) -> TransferProgress {
    if (!progress_callback) return {};
    return
        [callback = progress_callback, stage = std::string(stage)](int percent) { callback(stage, percent); };
  };

  const std::string file_name = platform::path_from_utf8(original_path).filename().string();
  const fs::path measured = platform::path_from_utf8(original_path);
  auto measuring = measure_file(measured);
  const std::uint64_t file_size = co_await std::move(measuring);
  std::error_code ec;
  // An error while looking for the file counts as no transcoded file. The answer decides which
  // file is probed and whether the transcoded stage is tried at all.
  const bool has_transcoded =
      !transcoded_path.empty() && fs::exists(platform::path_from_utf8(transcoded_path), ec);
  std::uint64_t transcoded_size = 0;
  if (has_transcoded) {
    const auto size = fs::file_size(platform::path_from_utf8(transcoded_path), ec);
    // The size serves the message below alone; if it cannot be read, it stays 0 and the line is
    // left out.
    if (!ec) transcoded_size = size;
  }
  const std::string transcoded_name = platform::path_from_utf8(transcoded_path).filename().string();
  say("");
  say("[Upload] 📤 Starting upload process");
  say(fmt::format("[Upload] Project: {}", project_id));
  say(fmt::format("[Upload] Playlist: {}", playlist_id));
  say(fmt::format("[Upload] File: {} ({} MB)", file_name, megabytes(file_size)));
  if (transcoded_size > 0) {
    say(fmt::format("[Upload] Transcoded: {} ({} MB)", transcoded_name, megabytes(transcoded_size)));
  }

  // The transcoded file is preferred for both probing and the thumbnail, so the entry gets that
  // file's dimensions and rate but the original's name and size.
  const std::string probe_file = has_transcoded ? transcoded_path : original_path;
  const transcoder::MediaMetadata probed = co_await transcoder::get_media_metadata(io, probe_file);
  const Json metadata = probed.to_json();
  // Dimensions that the probe could not give fall back to 1920 by 1080. The same values form the
  // resolution text of the record update later on.
  const std::int64_t width = whole_member(metadata, "width", 1920);
  const std::int64_t height = whole_member(metadata, "height", 1080);

  report("creating_entry", 0);
  const Json& fps_value = member_or_null(metadata, "fps");
  std::string fps = "30";
  if (fps_value.is_string()) fps = fps_value.get<std::string>();
  // A numeric rate is written out as text because create_media_entry takes text; 29.97 becomes
  // "29.97" there and is sent as 29.
  if (fps_value.is_number()) fps = fps_value.dump();
  // Arguments are named first throughout: g++ 12 may destroy temporaries
  // made inside a co_await expression twice.
  std::string entry_name = file_name;
  StopToken entry_stop = stop;
  const Json entry = co_await create_media_entry(std::move(entry_name), project_id, playlist_id, width,
                                                 height, std::move(fps), static_cast<std::int64_t>(file_size),
                                                 std::move(entry_stop));
  LegacyUploadResult result;
  // The ids stay JSON values as the service gave them; id_text makes the text needed for the
  // request paths.
  result.task_id = member_or_null(entry, "mediaid");
  result.upload_id = member_or_null(entry, "upload_id");
  result.media_url = nullptr;
  result.thumbnail_url = nullptr;
  result.transcoded_url = nullptr;
  const std::string upload_id = id_text(result.upload_id);
  // A missing upload URL fails the whole upload in the next stage, while a missing thumbnail URL
  // fails inside the thumbnail's try block and costs only a warning.
  const std::string upload_url = text_member(entry, "upload_url").value_or("");
  const std::string thumbnail_url = text_member(entry, "thumbnail_url").value_or("");
  say(fmt::format("[Upload] ✅ Created media entry: task_id={}", shown(result.task_id)));

  report("uploading_original", 0);
  {
    std::optional<std::string> type = get_mime_type(original_path);
    TransferProgress progress = stage_progress("uploading_original");
    co_await upload_to_presigned_url(original_path, upload_url, std::move(type), std::move(progress), stop);
  }
  // Set after the PUT has returned, so a failed transfer does not leave a URL behind.
  result.media_url = upload_url;

  std::string thumbnail;
  // C++ does not allow co_await inside a catch handler, so a cancellation is stored here and
  // handed to finish_thumbnail, together with the thumbnail's path, after the try block.
  std::exception_ptr cancelled;
  try {
    report("generating_thumbnail", 0);
    transcoder::ThumbnailOptions options;
    options.width = 320;
    options.height = -1;
    options.quality = 85;
    thumbnail = co_await transcoder::generate_thumbnail(io, probe_file, std::move(options));
    if (!thumbnail.empty() && fs::exists(platform::path_from_utf8(thumbnail), ec)) {
      report("uploading_thumbnail", 0);
      std::optional<std::string> type = "image/webp";
      TransferProgress progress = stage_progress("uploading_thumbnail");
      co_await upload_to_presigned_url(thumbnail, thumbnail_url, std::move(type), std::move(progress), stop);
      result.thumbnail_url = thumbnail_url;
    }
  } catch (const HttpCancelled&) {
    cancelled = std::current_exception();
  } catch (const std::exception& e) {
    say(fmt::format("[Upload] Warning: Thumbnail failed: {}", e.what()));
  }
  co_await finish_thumbnail(thumbnail, cancelled);

  // Looked for again because the file may have gone during the earlier transfers; in that case the
  // stage is skipped and the upload is still confirmed.
  if (has_transcoded && fs::exists(platform::path_from_utf8(transcoded_path), ec)) {
    report("uploading_transcoded", 0);
    // The URL is signed for the type the PUT really sends.
    const std::string type = announced_type(get_mime_type(transcoded_path));
    std::string target_name = transcoded_name;
    std::string target_type = type;
    StopToken target_stop = stop;
    const std::optional<TranscodedTarget> target = co_await get_transcoded_presigned_url(
        upload_id, std::move(target_name), std::move(target_type), std::move(target_stop));
    // Without a target the upload goes on to confirmation with transcoded_url left null. Once
    // there is one, a failed PUT ends the whole upload before it is confirmed.
    if (target) {
      std::optional<std::string> sent_type = type;
      TransferProgress progress = stage_progress("uploading_transcoded");
      co_await upload_to_presigned_url(transcoded_path, target->url, std::move(sent_type),
                                       std::move(progress), stop);
      result.transcoded_url = target->s3_key;

      const Json& format = member_or_null(metadata, "format");
      const Json& codec = member_or_null(metadata, "codec");
      // The storage key, not the presigned URL, goes into the record's "transcoded_url" field.
      std::optional<std::string> key = target->s3_key;
      std::optional<std::string> status = "ready";
      std::optional<std::string> container = format.is_string() ? format.get<std::string>() : "mp4";
      std::optional<std::string> resolution = fmt::format("{}x{}", width, height);
      std::optional<std::string> codec_name = codec.is_string() ? codec.get<std::string>() : "h264";
      StopToken update_stop = stop;
      // The returned object is ignored, so a refused patch does not stop the upload; a lost
      // connection or an answer that is not JSON still throws from here.
      co_await update_upload_record(upload_id, std::move(key), std::move(status), std::move(container),
                                    std::move(resolution), std::move(codec_name), std::move(update_stop));
    }
  }

  report("confirming", 0);
  {
    StopToken confirm_stop = stop;
    // Comes after the files and the record update. If it throws, the caller gets no result even
    // though the files were sent.
    co_await confirm_upload(upload_id, std::move(confirm_stop));
  }
  report("complete", 100);
  say(fmt::format("[Upload] ✅ All uploads complete - Task ID: {}", shown(result.task_id)));
  co_return result;
}

}  // namespace vexmoor::uploader::legacy_upload
