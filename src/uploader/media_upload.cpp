/*
 * Speaks JSON to the media service and drives a whole job's upload on top of that. Initiate and
 * confirm each build a body and share one POST helper, which turns a refusal or an unreadable
 * answer into an exception. upload_files_v2 probes the video, gathers the job in a JobUpload and
 * runs RAW, thumbnail and transcoded in that order, because the RAW record supplies the task id
 * the other two join. Each step fills an AssetSend from the job and the earlier attempt's state
 * and hands it to continue_asset. If the earlier task is forgotten, the run is repeated once from
 * an empty state.
 */
#include "uploader/media_upload.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/working_files.hpp"
#include "platform/system.hpp"
#include "transcoder/probe.hpp"
#include "transcoder/thumbnail.hpp"
#include "uploader/asset_send.hpp"
#include "uploader/http_client.hpp"
#include "uploader/logs.hpp"
#include "uploader/mime_types.hpp"
#include "uploader/upload_stage.hpp"
#include "uploader/upload_support.hpp"

namespace vexmoor::uploader {
namespace {

using detail::AssetSend;
using detail::ByteReporter;
using detail::continue_asset;
using detail::finish_thumbnail;
using detail::HookFailure;
using detail::member_or_null;
using detail::send_asset;
using detail::shown;
using detail::TaskForgotten;

namespace fs = std::filesystem;

// An absent token and an empty one are treated alike. The settings are read again at each call, so
// a changed token applies from the next request on.
std::string bearer_token() {
  const auto& token = config::get_settings().auth_token;
  if (!token || token->empty()) throw InvalidValueFailure("Authentication token not available");
  return *token;
}

// One POST of a JSON body to the media service in a pool of its own.
Task<Json> post_json(const std::string& path, const Json& body, const char* failure, StopToken stop) {
  HttpRequest request;
  request.method = "POST";
  request.url = config::get_settings().api_url + path;
  // bearer_token() throws here, while the request is still being built, so without a token nothing
  // reaches the network.
  request.headers = {{"Authorization", "Bearer " + bearer_token()}, {"Content-Type", "application/json"}};
  // A file name on disk need not be UTF-8; it goes out with U+FFFD in its place.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.stop = std::move(stop);
  const HttpResponse response = co_await request_once(std::move(request));
  // request_once() returns an answer whatever its status, so refusals have to be sorted out here.
  // Redirects are not followed, so a 302 also ends up in this branch.
  if (response.status != 200 && response.status != 201) {
    // The body may hold arbitrary bytes; it is made valid UTF-8 before it enters the message and
    // the exception.
    std::string answer = to_valid_utf8(response.body);
    const std::string message = fmt::format("{}: {} - {}", failure, response.status, answer);
    // Status and answer travel beside the message, so a handler can branch on a code such as 409
    // without parsing text. The message is built first because `answer` is moved from here.
    throw detail::ServiceRefusal(message, response.status, std::move(answer));
  }
  Json answer;
  try {
    // A success status with an empty body fails too, since empty text is not valid JSON.
    answer = Json::parse(response.body);
  } catch (const Json::parse_error& e) {
    throw RuntimeFailure(fmt::format("Invalid JSON answer from the media service: {}", e.what()));
  }
  co_return answer;
}

}  // namespace

// The switch has no default, so compilers that warn about unhandled enumerators can point at a
// newly added one. The return after it covers a value outside the enumeration.
std::string_view wire_text(AssetCategory category) {
  switch (category) {
    case AssetCategory::RAW:
      return "RAW";
    case AssetCategory::THUMBNAIL:
      return "THUMBNAIL";
    case AssetCategory::TRANSCODED:
      return "TRANSCODED";
  }
  return "RAW";
}

std::string get_mime_type(const std::string& file_path) {
  // Built at the first call and shared by later ones; the language makes this initialisation
  // thread-safe.
  static const MimeTable table = MimeTable::full();
  return table.type_of(file_path);
}

std::string id_text(const Json& id) {
  // dump() would put quotes around a string: the string abc stays abc, the number 42 becomes 42.
  // Null becomes the text "null", so callers must check for null before using the result as an id.
  return id.is_string() ? id.get<std::string>() : id.dump();
}

Json UploadResult::to_json() const {
  Json json = Json::object();
  json["task_id"] = task_id;
  json["raw_asset_id"] = raw_asset_id;
  json["thumbnail_asset_id"] = thumbnail_asset_id;
  json["transcoded_asset_id"] = transcoded_asset_id;
  return json;
}

Task<Json> initiate_media_upload(std::string project_id, std::string file_name, std::int64_t file_size,
                                 std::string content_type, AssetCategory asset_category,
                                 std::optional<std::string> playlist_id, std::optional<std::string> task_id,
                                 std::optional<Json> meta_data, StopToken stop) {
  Json body = Json::object();
  body["file_name"] = file_name;
  body["file_size"] = file_size;
  body["content_type"] = content_type;
  body["asset_category"] = wire_text(asset_category);
  // Optional fields are left out entirely when absent or empty, rather than sent as null or "".
  if (!project_id.empty()) body["project_id"] = project_id;
  if (playlist_id && !playlist_id->empty()) body["playlist_id"] = *playlist_id;
  if (task_id && !task_id->empty()) body["task_id"] = *task_id;
  // empty() also holds for {} and [], so metadata without content is not sent.
  if (meta_data && !meta_data->is_null() && !meta_data->empty()) body["meta_data"] = *meta_data;
  const std::string path = "/mediaassets/upload";
  // post_json takes the path and body by reference. Both are locals of this coroutine, whose frame
  // stays alive while it waits for the answer.
  co_return co_await post_json(path, body, "Failed to initiate media upload", std::move(stop));
}

Task<Json> confirm_media_upload(std::string asset_id, std::vector<CompletedPart> parts,
                                std::optional<std::int64_t> width, std::optional<std::int64_t> height,
                                std::optional<double> duration, StopToken stop) {
  Json body = Json::object();
  body["asset_id"] = asset_id;
  // Without parts the key is missing altogether, not an empty list. Otherwise the entries keep the
  // order of the vector; nothing is sorted here.
  if (!parts.empty()) {
    Json list = Json::array();
    for (const CompletedPart& part : parts) {
      Json entry = Json::object();
      entry["part_number"] = part.part_number;
      entry["etag"] = part.etag;
      list.push_back(std::move(entry));
    }
    body["parts"] = std::move(list);
  }
  // Zero counts as unknown for all three values: a width of 1920 with a duration of 0.0 sends the
  // width alone.
  if (width && *width != 0) body["width"] = *width;
  if (height && *height != 0) body["height"] = *height;
  if (duration && *duration != 0) body["duration"] = *duration;
  const std::string path = "/mediaassets/confirm";
  co_return co_await post_json(path, body, "Failed to confirm upload", std::move(stop));
}

Task<AssetUploadRecord> upload_media_asset(std::string file_path, std::string project_id,
                                           AssetCategory asset_category,
                                           std::optional<std::string> playlist_id,
                                           std::optional<std::string> task_id, std::optional<Json> meta_data,
                                           TransferProgress progress_callback, StopToken stop) {
  // A one-off send: no earlier state, journal, confirm hook or byte reporter is set, and it goes
  // through send_asset instead of the continue_asset that a job's files use.
  AssetSend send;
  send.file_path = std::move(file_path);
  send.project_id = std::move(project_id);
  send.category = asset_category;
  send.playlist_id = std::move(playlist_id);
  send.task_id = std::move(task_id);
  send.meta_data = std::move(meta_data);
  send.progress = std::move(progress_callback);
  send.stop = std::move(stop);
  auto sending = send_asset(std::move(send));
  co_return co_await std::move(sending);
}

namespace {

// One run of a job's upload: what the caller gave, and the probe made once.
struct JobUpload {
  asio::io_context& io;
  std::string original_path;
  std::string transcoded_path;
  std::string project_id;
  std::optional<std::string> playlist_id;
  StageProgress progress_callback;
  StopToken stop;
  // Refers to the parameter of upload_files_v2, whose coroutine frame outlives the job.
  // asset_send() reads the journal and both hooks through it.
  UploadContinuation& continuation;
  bool has_transcoded = false;
  // The transcoded file if it existed at the start, else the original. Metadata and thumbnail are
  // both taken from it.
  std::string probe_file;
  // Goes out with RAW and TRANSCODED; the thumbnail is sent without metadata.
  Json metadata;

  void report(UploadStage stage, int percent) const {
    if (progress_callback) progress_callback(stage_text(stage), percent);
  }

  // An asset of this upload: its stage's percent and bytes go to the
  // caller, and the earlier attempt's state of it (none in `previous`: sent
  // afresh) is continued.
  AssetSend asset_send(const UploadState& previous, const std::string& file, AssetCategory category,
                       std::optional<std::string> task, std::optional<Json> meta, UploadStage stage) const {
    AssetSend send;
    send.file_path = file;
    send.project_id = project_id;
    send.category = category;
    send.playlist_id = playlist_id;
    send.task_id = std::move(task);
    send.meta_data = std::move(meta);
    if (progress_callback) {
      // The lambda owns copies of the callback and the stage name, so it does not depend on this
      // JobUpload once it is handed over.
      send.progress = [callback = progress_callback, stage = std::string(stage_text(stage))](int percent) {
        callback(stage, percent);
      };
    }
    send.stop = stop;
    const auto found = previous.assets.find(category);
    // A pointer into `previous`, not a copy: the caller must keep that state alive until the send
    // has ended. Null means the asset has no earlier attempt.
    send.earlier = found == previous.assets.end() ? nullptr : &found->second;
    send.journal = continuation.journal;
    // True only when the earlier state names a task, so the repeated run from an empty state does
    // not count as joining one.
    send.task_from_earlier = !previous.task_id.is_null();
    send.before_confirm = continuation.before_confirm;
    if (continuation.on_bytes)
      send.bytes = std::make_shared<ByteReporter>(continuation.on_bytes, stage_text(stage));
    return send;
  }
};

// The thumbnail step: any failure is only logged, but a withdrawal, a task
// the media service forgot and a refusal of the caller's hook go on once the
// thumbnail file is gone. Gives the asset id, null when none was uploaded.
Task<Json> send_thumbnail(const JobUpload& upload, const UploadState& previous, const std::string& task_id) {
  // Only a confirmed thumbnail ends the step here. One that was merely begun is generated again,
  // and its earlier state goes along to continue_asset.
  const auto earlier = previous.assets.find(AssetCategory::THUMBNAIL);
  if (earlier != previous.assets.end() && earlier->second.confirmed) {
    // The stages a client follows stay those of a first attempt.
    upload.report(UploadStage::GeneratingThumbnail, 0);
    upload.report(UploadStage::UploadingThumbnail, 100);
    LOG_INFO(media_upload_log(), "[UploadV2] Thumbnail already uploaded: {}",
             shown(earlier->second.asset_id));
    co_return earlier->second.asset_id;
  }
  // Stays null unless the send below returns, which is how the caller learns that there is no
  // thumbnail.
  Json asset_id;
  std::string thumbnail;
  // co_await is not allowed inside a catch handler, so the exception is kept here and
  // finish_thumbnail is awaited after the try block.
  std::exception_ptr passed_on;
  // With an error code, exists() reports a file system error as false instead of throwing.
  std::error_code ec;
  try {
    upload.report(UploadStage::GeneratingThumbnail, 0);
    transcoder::ThumbnailOptions thumbnail_options;
    auto generating =
        transcoder::generate_thumbnail(upload.io, upload.probe_file, std::move(thumbnail_options));
    thumbnail = co_await std::move(generating);
    // An empty path or a missing file is not an error: the step ends with a null id.
    if (!thumbnail.empty() && fs::exists(platform::path_from_utf8(thumbnail), ec)) {
      upload.report(UploadStage::UploadingThumbnail, 0);
      AssetSend thumbnail_send = upload.asset_send(previous, thumbnail, AssetCategory::THUMBNAIL, task_id,
                                                   std::nullopt, UploadStage::UploadingThumbnail);
      auto sending = continue_asset(std::move(thumbnail_send));
      const AssetUploadRecord uploaded = co_await std::move(sending);
      asset_id = uploaded.asset_id;
      LOG_INFO(media_upload_log(), "[UploadV2] Thumbnail uploaded: {}", shown(uploaded.asset_id));
    }
  } catch (const HttpCancelled&) {
    // HttpCancelled is a std::exception as well, so it must be caught before the general handler,
    // which would log the withdrawal and let the job go on to the transcoded file.
    passed_on = std::current_exception();
  } catch (const TaskForgotten&) {
    passed_on = std::current_exception();
  } catch (const HookFailure&) {
    passed_on = std::current_exception();
  } catch (const std::exception& e) {
    LOG_INFO(media_upload_log(), "[UploadV2] Warning: Thumbnail generation/upload failed: {}", e.what());
  }
  // Reached after success and after each failure caught above. If generation itself threw, the
  // path is still empty.
  auto finishing = finish_thumbnail(thumbnail, passed_on);
  co_await std::move(finishing);
  co_return asset_id;
}

// RAW, thumbnail, TRANSCODED, continuing what `previous` holds.
Task<UploadResult> send_job_files(const JobUpload& upload, const UploadState& previous) {
  UploadResult result;
  result.thumbnail_asset_id = nullptr;
  result.transcoded_asset_id = nullptr;
  upload.report(UploadStage::UploadingRaw, 0);
  // An earlier attempt's task is joined, never a second one made.
  std::optional<std::string> earlier_task;
  // With no earlier task the optional stays empty, so RAW is sent without a task id. Calling
  // id_text() on a null id would instead give the text "null".
  if (!previous.task_id.is_null()) earlier_task = id_text(previous.task_id);
  // Arguments are named first throughout: g++ 12 may destroy temporaries
  // made inside a co_await expression twice.
  AssetSend raw_send = upload.asset_send(previous, upload.original_path, AssetCategory::RAW, earlier_task,
                                         upload.metadata, UploadStage::UploadingRaw);
  auto sending_raw = continue_asset(std::move(raw_send));
  AssetUploadRecord raw = co_await std::move(sending_raw);
  // A RAW record that comes back without a task id takes the earlier one. Otherwise the text made
  // below would be "null", and the other two assets would be sent under it.
  if (raw.task_id.is_null() && !previous.task_id.is_null()) raw.task_id = previous.task_id;
  result.task_id = raw.task_id;
  result.raw_asset_id = raw.asset_id;
  // This is why RAW goes first and why its failure ends the run: the later assets need this id.
  const std::string task_id = id_text(raw.task_id);
  LOG_INFO(media_upload_log(), "[UploadV2] RAW uploaded, task_id: {}", task_id);

  auto thumbnailing = send_thumbnail(upload, previous, task_id);
  result.thumbnail_asset_id = co_await std::move(thumbnailing);

  std::error_code ec;
  // Checked again because time has passed since upload_files_v2 looked. If the file has gone
  // meanwhile, the job still completes, with a null transcoded id.
  if (upload.has_transcoded && fs::exists(platform::path_from_utf8(upload.transcoded_path), ec)) {
    upload.report(UploadStage::UploadingTranscoded, 0);
    AssetSend transcoded_send = upload.asset_send(previous, upload.transcoded_path, AssetCategory::TRANSCODED,
                                                  task_id, upload.metadata, UploadStage::UploadingTranscoded);
    auto sending = continue_asset(std::move(transcoded_send));
    const AssetUploadRecord uploaded = co_await std::move(sending);
    result.transcoded_asset_id = uploaded.asset_id;
    LOG_INFO(media_upload_log(), "[UploadV2] Transcoded uploaded: {}", shown(uploaded.asset_id));
  }
  co_return result;
}

// `send_job_files`, with the caller's own failure of its hook handed on as
// it was thrown.
Task<UploadResult> send_job_files_or_hook_failure(const JobUpload& upload, const UploadState& previous) {
  // HookFailure wraps the hook's exception so that the steps below can tell it from their own
  // failures; it is unwrapped only at this outer level. Other exceptions, TaskForgotten among
  // them, pass through unchanged.
  try {
    auto sending = send_job_files(upload, previous);
    co_return co_await std::move(sending);
  } catch (const HookFailure& failure) {
    std::rethrow_exception(failure.error);
  }
}

}  // namespace

namespace {

// "pq" or "hlg" for an HDR source, else null; null too when the source
// cannot be probed (it is uploaded as it is all the same).
Task<Json> source_hdr(asio::io_context& io, std::string original_path) {
  try {
    const transcoder::MediaMetadata source = co_await transcoder::get_media_metadata(io, original_path);
    // A source that was probed but carries no HDR value gives the same null as one that could not
    // be probed.
    co_return source.hdr ? Json(*source.hdr) : Json(nullptr);
  } catch (const std::exception& e) {
    LOG_WARNING(media_upload_log(), "[UploadV2] Cannot tell whether the source is HDR: {}", e.what());
  }
  co_return Json(nullptr);
}

}  // namespace

Task<UploadResult> upload_files_v2(asio::io_context& io, std::string original_path,
                                   std::string transcoded_path, std::string project_id,
                                   std::optional<std::string> playlist_id, StageProgress progress_callback,
                                   StopToken stop, UploadContinuation continuation) {
  // Positional initialisation: the values must follow the order of JobUpload's fields. The
  // parameters are moved from, so the code below reads paths through `upload`.
  JobUpload upload{io,
                   std::move(original_path),
                   std::move(transcoded_path),
                   std::move(project_id),
                   std::move(playlist_id),
                   std::move(progress_callback),
                   std::move(stop),
                   continuation,
                   false,
                   std::string(),
                   Json()};
  std::error_code ec;
  upload.has_transcoded =
      !upload.transcoded_path.empty() && fs::exists(platform::path_from_utf8(upload.transcoded_path), ec);
  // Set only after has_transcoded is known, and before the probe and the thumbnail step, which
  // both read it.
  upload.probe_file = upload.has_transcoded ? upload.transcoded_path : upload.original_path;
  auto probing = transcoder::get_media_metadata(io, upload.probe_file);
  // Unlike the HDR probe of the source, a failure here is not caught: it ends the upload before
  // any asset is sent.
  const transcoder::MediaMetadata probed = co_await std::move(probing);
  upload.metadata = probed.to_json();
  // The movie is SDR by now; `hdr` tells what the source was.
  if (upload.has_transcoded) upload.metadata["hdr"] = co_await source_hdr(io, upload.original_path);
  LOG_INFO(media_upload_log(), "[UploadV2] Video metadata: {}", upload.metadata.dump());

  UploadResult result;
  // Holds the reason beyond the handler, because the second run has to be awaited and co_await
  // cannot stand inside a catch.
  std::optional<std::string> forgotten;
  try {
    auto sending = send_job_files_or_hook_failure(upload, continuation.previous);
    result = co_await std::move(sending);
  } catch (const TaskForgotten& refusal) {
    forgotten = refusal.reason;
  }
  if (forgotten) {
    LOG_INFO(media_upload_log(),
             "[UploadV2] Starting a new task: the media service no longer knows task {}: {}",
             id_text(continuation.previous.task_id), *forgotten);
    // Told before the second run starts, so that what the new task records does not mix with the
    // old one's state.
    if (continuation.journal) continuation.journal->task_forgotten();
    // With no earlier assets or task, each file is sent from the beginning. The probe results in
    // `upload` are reused, and the caller sees the stages start over from UploadingRaw at 0.
    const UploadState nothing_yet;
    // Outside the try block, so a second TaskForgotten goes to the caller: there is at most one
    // restart.
    auto sending = send_job_files_or_hook_failure(upload, nothing_yet);
    result = co_await std::move(sending);
  }
  LOG_INFO(media_upload_log(), "[UploadV2] Upload complete: {}", result.to_json().dump());
  co_return result;
}

}  // namespace vexmoor::uploader
