/*
 * Sends media files to the media service asset by asset: an initiate request yields an asset id
 * and presigned URLs, the bytes go to storage through those URLs, and a confirm request closes the
 * asset. send_asset runs that sequence for one file, and continue_asset wraps it with a single
 * restart when an earlier attempt's URLs or asset are refused. upload_files_v2 sends the original
 * first, because its task id ties the thumbnail and the transcoded file to the same task. An
 * UploadContinuation carries what an earlier attempt achieved, and its journal, when there is one,
 * is told of progress so that a later attempt can resume.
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
#include "transcoder/probe.hpp"
#include "transcoder/thumbnail.hpp"
#include "uploader/http_client.hpp"
#include "uploader/logs.hpp"
#include "uploader/mime_types.hpp"
#include "uploader/upload_support.hpp"
#include "platform/system.hpp"

namespace vexmoor::uploader {
namespace {

using detail::finish_thumbnail;
using detail::member_or_null;
using detail::shown;

namespace fs = std::filesystem;

// Reads the settings anew for each request, so a token changed between two steps of a long upload
// is picked up. A token that is absent and one that is empty fail alike, before a request goes
// out.
std::string bearer_token() {
  const auto& token = config::get_settings().auth_token;
  if (!token || token->empty()) throw InvalidValueFailure("Authentication token not available");
  return *token;
}

// One POST of a JSON body to the media service in a pool of its own.
Task<Json> post_json(const std::string& path, const Json& body, const char* failure, std::stop_token stop) {
  // path and body are references held across the co_await below, so the caller must keep both
  // alive until this task finishes. The two callers do so by awaiting it directly with locals of
  // their own frame.
  HttpRequest request;
  request.method = "POST";
  request.url = config::get_settings().api_url + path;
  request.headers = {{"Authorization", "Bearer " + bearer_token()}, {"Content-Type", "application/json"}};
  // A file name on disk need not be UTF-8; it goes out with U+FFFD in its place.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.stop = std::move(stop);
  const HttpResponse response = co_await request_once(std::move(request));
  // Other success codes count as failures too: a 204, for example, throws here.
  if (response.status != 200 && response.status != 201) {
    // confirm_refused matches on the beginning of this text, up to the first digit of the status.
    // Changing the format means changing that check as well.
    throw RuntimeFailure(fmt::format("{}: {} - {}", failure, response.status, to_valid_utf8(response.body)));
  }
  // An accepted request whose body is empty or not JSON still fails, since parse throws on both;
  // callers therefore get a parsed value or an exception.
  Json answer;
  try {
    answer = Json::parse(response.body);
  } catch (const Json::parse_error& e) {
    throw RuntimeFailure(fmt::format("Invalid JSON answer from the media service: {}", e.what()));
  }
  co_return answer;
}

// Reads a number as a whole one, cutting a fraction toward zero: 1919.9 gives 1919. A missing
// member, a string or null gives nullopt, and the field is then left out of the confirmation.
std::optional<std::int64_t> whole_member(const Json& meta, const char* key) {
  const Json& value = member_or_null(meta, key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return std::nullopt;
}

}  // namespace

// These texts go into the request body as asset_category, so they are part of the protocol with
// the service. The return after the switch covers a value outside the enumerators.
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

// The table is built on the first call and shared by later ones.
std::string get_mime_type(const std::string& file_path) {
  static const MimeTable table = MimeTable::full();
  return table.type_of(file_path);
}

// A string id comes out without JSON quotes, while another kind is written as JSON: 42 becomes
// "42". Null would become the word "null", so test for it before calling where an id may be
// missing.
std::string id_text(const Json& id) {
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

// The optional fields are sent only when they hold something; an empty string or an empty metadata
// object is treated like an absent one. The answer is returned unchecked, and send_asset picks out
// the members it needs.
Task<Json> initiate_media_upload(std::string project_id, std::string file_name, std::int64_t file_size,
                                 std::string content_type, AssetCategory asset_category,
                                 std::optional<std::string> playlist_id, std::optional<std::string> task_id,
                                 std::optional<Json> meta_data, std::stop_token stop) {
  Json body = Json::object();
  body["file_name"] = file_name;
  body["file_size"] = file_size;
  body["content_type"] = content_type;
  body["asset_category"] = wire_text(asset_category);
  if (!project_id.empty()) body["project_id"] = project_id;
  if (playlist_id && !playlist_id->empty()) body["playlist_id"] = *playlist_id;
  if (task_id && !task_id->empty()) body["task_id"] = *task_id;
  if (meta_data && !meta_data->is_null() && !meta_data->empty()) body["meta_data"] = *meta_data;
  const std::string path = "/mediaassets/upload";
  co_return co_await post_json(path, body, "Failed to initiate media upload", std::move(stop));
}

// Parts are listed only for a multipart transfer; after a single PUT the vector is empty and the
// body has no "parts" member. A width, height or duration of 0 means unknown and is left out
// rather than sent as a real measure.
Task<Json> confirm_media_upload(std::string asset_id, std::vector<CompletedPart> parts,
                                std::optional<std::int64_t> width, std::optional<std::int64_t> height,
                                std::optional<double> duration, std::stop_token stop) {
  Json body = Json::object();
  body["asset_id"] = asset_id;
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
  if (width && *width != 0) body["width"] = *width;
  if (height && *height != 0) body["height"] = *height;
  if (duration && *duration != 0) body["duration"] = *duration;
  const std::string path = "/mediaassets/confirm";
  co_return co_await post_json(path, body, "Failed to confirm upload", std::move(stop));
}

namespace {

// Storage refuses a presigned request past its expiry with 403 and says so.
bool refused_as_expired(const std::exception& e) {
  const std::string_view message = e.what();
  return message.find(" 403 ") != std::string_view::npos &&
         (message.find("expired") != std::string_view::npos || message.find("Expired") != std::string_view::npos);
}

// The media service refused to confirm an asset that an earlier attempt
// initiated: it may have completed the transfer when that attempt's answer
// was lost, or forgotten the asset.
bool confirm_refused(const std::exception& e) {
  // The 4 is the first digit of the status in post_json's message, so "Failed to confirm upload:
  // 409 - ..." matches and a 500 does not. A server error thus leaves the earlier asset in place
  // instead of starting a new one.
  return std::string_view(e.what()).starts_with("Failed to confirm upload: 4");
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// URLs that expire within this margin are not worth starting on.
constexpr std::int64_t EXPIRY_MARGIN_SECONDS = 300;

// One asset: initiated afresh unless `earlier` can be continued, sent, then
// confirmed; every step told to the journal as it succeeds.
struct AssetSend {
  std::string file_path;
  std::string project_id;
  AssetCategory category;
  std::optional<std::string> playlist_id;
  std::optional<std::string> task_id;
  std::optional<Json> meta_data;
  TransferProgress progress;
  std::stop_token stop;
  // Not owned: it points into the caller's UploadState, which has to outlive the send. Null means
  // there is nothing to continue.
  const AssetState* earlier = nullptr;
  // May be null, in which case nothing is recorded; each use tests it first.
  std::shared_ptr<UploadJournal> journal;
};

// Goes through reuse, initiate, transfer and confirm in that order, and a failure in one step
// throws out of the whole function. What the journal was told before that point is what a later
// attempt can build on.
Task<AssetUploadRecord> send_asset(AssetSend send) {
  const fs::path path = platform::path_from_utf8(send.file_path);
  const std::string file_name = path.filename().string();
  // The size is read before the earlier state is looked at, so the file must exist even when its
  // asset is already confirmed. The error_code overload lets a failure be reported as
  // FileNotFoundFailure.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw FileNotFoundFailure(fmt::format("No such file or directory: '{}'", send.file_path));
  const auto file_size = static_cast<std::int64_t>(size);
  const std::string content_type = get_mime_type(send.file_path);
  const std::string_view category = wire_text(send.category);

  const AssetState* earlier = send.earlier;
  // Nothing is sent for a confirmed asset, but 100 is still reported so that the stage ends for
  // the listener. The task id in the record is null here; upload_files_v2 fills it in from the
  // previous state.
  if (earlier != nullptr && earlier->confirmed) {
    LOG_INFO(media_upload_log(), "[MediaUpload] Already confirmed by an earlier attempt: {} as {}", file_name, category);
    if (send.progress) send.progress(100);
    co_return AssetUploadRecord{Json(), earlier->asset_id, earlier->s3_key, std::string(category)};
  }
  // An unconfirmed asset is reusable only if the file size is unchanged and its URLs last long
  // enough. With the margin of 300 seconds, URLs with 299 seconds left lead to a fresh initiate
  // and those with 300 are used. An expiry of 0 also counts as expired. The size is the sole check
  // on the content: a changed file of equal length is not noticed here.
  if (earlier != nullptr) {
    const char* fresh_reason = nullptr;
    if (earlier->file_size != file_size) {
      fresh_reason = "the file has another size";
    } else if (earlier->expires_at == 0 || earlier->expires_at < unix_now() + EXPIRY_MARGIN_SECONDS) {
      fresh_reason = "its upload URLs have expired";
    }
    if (fresh_reason != nullptr) {
      LOG_INFO(media_upload_log(), "[MediaUpload] Initiating {} again: {}", category, fresh_reason);
      earlier = nullptr;
    }
  }

  Json task;  // null unless initiated here: the caller knows the earlier task
  AssetState asset;
  if (earlier != nullptr) {
    asset = *earlier;
    LOG_INFO(media_upload_log(), "[MediaUpload] Continuing upload: {} ({} bytes) as {}, {} of {} parts already stored",
             file_name, file_size, category, asset.accepted.size(), asset.part_urls.size());
  } else {
    LOG_INFO(media_upload_log(), "[MediaUpload] Initiating upload: {} ({} bytes) as {}", file_name, file_size, category);
    const Json answer =
        co_await initiate_media_upload(send.project_id, file_name, file_size, content_type, send.category,
                                       send.playlist_id, send.task_id, send.meta_data, send.stop);
    const Json& new_task = member_or_null(answer, "task_id");
    const Json& strategy = member_or_null(answer, "strategy");
    asset.asset_id = member_or_null(answer, "asset_id");
    LOG_INFO(media_upload_log(), "[MediaUpload] Got response: task_id={}, asset_id={}, strategy={}", shown(new_task),
             shown(asset.asset_id), shown(strategy));
    task = new_task;
    // Whatever is not exactly "MULTIPART", a missing strategy included, takes the single PUT path
    // below.
    asset.strategy = strategy.is_string() ? strategy.get<std::string>() : std::string();
    asset.file_size = file_size;
    std::vector<std::string> urls;
    if (asset.strategy == "MULTIPART") {
      const Json& listed = member_or_null(answer, "parts");
      if (listed.is_array()) {
        for (std::size_t i = 0; i < listed.size(); ++i) {
          const auto part = detail::listed_part(listed[i], "part_number", "url", fmt::format("parts[{}]", i),
                                                "Failed to initiate media upload");
          asset.part_urls.push_back({part.part_number, part.url});
          urls.push_back(part.url);
        }
      }
    } else {
      const Json& url = member_or_null(answer, "upload_url");
      asset.upload_url = url.is_string() ? url.get<std::string>() : std::string();
      urls.push_back(asset.upload_url);
    }
    // The earliest expiry among the URLs governs the whole asset, since a resumed transfer may
    // need whichever of them runs out first.
    asset.expires_at = earliest_expiry(urls);
    // Recorded before the first byte is sent, so that an interruption during the transfer leaves a
    // later attempt an asset id and URLs to continue with.
    if (send.journal) send.journal->initiated(task, send.category, asset);
  }

  std::vector<CompletedPart> parts;
  if (asset.strategy == "MULTIPART") {
    // The ledger starts with the parts stored by the earlier attempt and is empty for a fresh
    // asset. Its callback captures the journal pointer and the category by value, so it does not
    // depend on this frame's variables.
    PartLedger ledger;
    ledger.accepted = asset.accepted;
    if (send.journal) {
      ledger.on_accepted = [journal = send.journal, category = send.category](const CompletedPart& part) {
        journal->part_accepted(category, part);
      };
    }
    std::vector<PartUrl> part_urls = asset.part_urls;
    TransferProgress callback = send.progress;
    std::stop_token token = send.stop;
    parts = co_await upload_multipart(path, size, std::move(part_urls), std::move(callback), std::move(token),
                                      std::move(ledger));
  } else {
    // A single PUT has no ledger, so continuing such an asset means sending the file again to the
    // URL kept from before. The parts vector stays empty and the confirmation carries no list.
    std::string upload_url = asset.upload_url;
    TransferProgress callback = send.progress;
    std::stop_token token = send.stop;
    co_await upload_single(path, size, std::move(upload_url), content_type, std::move(callback),
                           std::move(token));
  }

  // The measures come from the caller's metadata, not from the file being sent. Without metadata,
  // as for thumbnails, the three stay unset and are left out of the confirmation.
  std::optional<std::int64_t> width, height;
  std::optional<double> duration;
  if (send.meta_data) {
    width = whole_member(*send.meta_data, "width");
    height = whole_member(*send.meta_data, "height");
    const Json& seconds = member_or_null(*send.meta_data, "duration");
    if (seconds.is_number()) duration = seconds.get<double>();
  }
  std::string confirmed_id = id_text(asset.asset_id);
  std::stop_token token = send.stop;
  const Json confirmed = co_await confirm_media_upload(std::move(confirmed_id), std::move(parts), width,
                                                       height, duration, std::move(token));
  LOG_INFO(media_upload_log(), "[MediaUpload] Upload confirmed: {}", confirmed.dump());
  const Json& s3_key = member_or_null(confirmed, "s3_key");
  // Marked as confirmed only after the service's answer has been read. If that answer is lost, the
  // journal still shows the asset as open, and the next attempt may then meet the refusal that
  // confirm_refused recognises.
  if (send.journal) send.journal->confirmed(send.category, s3_key);
  co_return AssetUploadRecord{task, asset.asset_id, s3_key, std::string(category)};
}

// `send_asset`, once more from a fresh initiate when storage refuses the
// earlier attempt's URLs as expired or the media service refuses to confirm
// the earlier asset.
Task<AssetUploadRecord> continue_asset(AssetSend send) {
  // The restart below is meant for stale earlier state, so a fresh or already confirmed asset goes
  // straight through and its failures reach the caller unchanged.
  if (send.earlier == nullptr || send.earlier->confirmed) co_return co_await send_asset(std::move(send));
  // A second start must not move the stage's percent back.
  if (send.progress) {
    // Copies of the callback share one maximum through the shared_ptr, which is what lets the
    // second start know how far the first one came. If the first reached 60, the second's reports
    // from 0 to 60 are dropped and 61 is the next to pass. Starting at -1 lets the initial 0
    // through.
    send.progress = [report = std::move(send.progress), highest = std::make_shared<int>(-1)](int percent) {
      if (percent <= *highest) return;
      *highest = percent;
      report(percent);
    };
  }
  // Copied before send is moved into the first attempt, and after the progress wrapper is
  // installed so that both attempts share it. Clearing earlier forces a new initiate; the journal
  // stays, so the new asset is recorded too.
  AssetSend again = send;
  again.earlier = nullptr;
  try {
    // The co_await must stay inside the try: send_asset's exceptions surface here when the task is
    // awaited.
    co_return co_await send_asset(std::move(send));
  } catch (const HttpCancelled&) {
    // Caught ahead of the general handler so that a cancellation is passed on without its text
    // being examined and cannot lead to a restart.
    throw;
  } catch (const std::exception& e) {
    if (refused_as_expired(e)) {
      LOG_INFO(media_upload_log(), "[MediaUpload] Initiating {} again: storage refused the earlier URLs: {}",
               wire_text(again.category), e.what());
    } else if (confirm_refused(e)) {
      LOG_INFO(media_upload_log(), "[MediaUpload] Initiating {} again: the media service refused to confirm it: {}",
               wire_text(again.category), e.what());
    } else {
      throw;
    }
  }
  // Placed after the handlers because C++ does not allow co_await inside a catch block. It is
  // outside the try, so a second failure goes to the caller and there is no third start.
  co_return co_await send_asset(std::move(again));
}

}  // namespace

Task<AssetUploadRecord> upload_media_asset(std::string file_path, std::string project_id,
                                           AssetCategory asset_category,
                                           std::optional<std::string> playlist_id,
                                           std::optional<std::string> task_id, std::optional<Json> meta_data,
                                           TransferProgress progress_callback, std::stop_token stop) {
  // The two null pointers are the earlier state and the journal: this entry point starts afresh
  // and records nothing for a later attempt.
  AssetSend send{std::move(file_path), std::move(project_id), asset_category, std::move(playlist_id),
                 std::move(task_id), std::move(meta_data), std::move(progress_callback), std::move(stop),
                 nullptr, nullptr};
  co_return co_await send_asset(std::move(send));
}

// Sends the original, then a thumbnail, then the transcoded file if there is one. A failure of the
// original or the transcoded file ends the upload with an exception, whereas a thumbnail failure
// other than a cancellation is merely logged.
Task<UploadResult> upload_files_v2(asio::io_context& io, std::string original_path,
                                   std::string transcoded_path, std::string project_id,
                                   std::optional<std::string> playlist_id, StageProgress progress_callback,
                                   std::stop_token stop, UploadContinuation continuation) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as not existing instead of
  // throwing. The transcoded file, when present, is also the source of the metadata and the
  // thumbnail, so the original's record carries measures probed from the transcoded file.
  const bool has_transcoded =
      !transcoded_path.empty() && fs::exists(platform::path_from_utf8(transcoded_path), ec);
  const std::string probe_file = has_transcoded ? transcoded_path : original_path;
  const auto report = [&](const char* stage, int percent) {
    if (progress_callback) progress_callback(stage, percent);
  };
  // Without a listener this gives an empty callback, which the tests in send_asset and
  // continue_asset rely on. Otherwise the listener and the stage name are copied into the lambda,
  // so it can outlive this call.
  const auto stage_progress = [&](const char* stage) -> TransferProgress {
    if (!progress_callback) return {};
    return
        [callback = progress_callback, stage = std::string(stage)](int percent) { callback(stage, percent); };
  };
  // A reference into the by-value parameter, which lives in the coroutine frame until the upload
  // ends. The pointers that the lambda below returns into its map stay valid for as long.
  const UploadState& previous = continuation.previous;
  const auto earlier = [&](AssetCategory category) -> const AssetState* {
    const auto found = previous.assets.find(category);
    return found == previous.assets.end() ? nullptr : &found->second;
  };
  const auto asset_send = [&](const std::string& file, AssetCategory category, std::optional<std::string> task,
                              std::optional<Json> meta, const char* stage) {
    return AssetSend{file,           project_id,      category, playlist_id,          std::move(task),
                     std::move(meta), stage_progress(stage), stop,     earlier(category), continuation.journal};
  };

  const transcoder::MediaMetadata probed = co_await transcoder::get_media_metadata(io, probe_file);
  const Json metadata = probed.to_json();
  LOG_INFO(media_upload_log(), "[UploadV2] Video metadata: {}", metadata.dump());

  UploadResult result;
  // An explicit null is what the caller sees for a stage that was skipped, or for a thumbnail that
  // failed.
  result.thumbnail_asset_id = nullptr;
  result.transcoded_asset_id = nullptr;
  report("uploading_raw", 0);
  // An earlier attempt's task is joined, never a second one made.
  std::optional<std::string> earlier_task;
  // Null has to be tested first, because id_text would turn it into the text "null" and that would
  // be sent as a task id.
  if (!previous.task_id.is_null()) earlier_task = id_text(previous.task_id);
  // Arguments are named first throughout: g++ 12 may destroy temporaries
  // made inside a co_await expression twice.
  AssetSend raw_send = asset_send(original_path, AssetCategory::RAW, earlier_task, metadata, "uploading_raw");
  AssetUploadRecord raw = co_await continue_asset(std::move(raw_send));
  // A continued or already confirmed original comes back without a task id, as send_asset fills it
  // only after an initiate of its own. The earlier attempt's id then stands in, and the later
  // assets need it.
  if (raw.task_id.is_null() && !previous.task_id.is_null()) raw.task_id = previous.task_id;
  result.task_id = raw.task_id;
  result.raw_asset_id = raw.asset_id;
  const std::string task_id = id_text(raw.task_id);
  LOG_INFO(media_upload_log(), "[UploadV2] RAW uploaded, task_id: {}", task_id);

  const AssetState* earlier_thumbnail = earlier(AssetCategory::THUMBNAIL);
  // Checked before generating, which saves making a thumbnail whose upload is already complete. An
  // unconfirmed one is generated again below, and send_asset can continue its earlier asset only
  // if the new file has the same size.
  if (earlier_thumbnail != nullptr && earlier_thumbnail->confirmed) {
    // The stages a client follows stay those of a first attempt.
    report("generating_thumbnail", 0);
    report("uploading_thumbnail", 100);
    result.thumbnail_asset_id = earlier_thumbnail->asset_id;
    LOG_INFO(media_upload_log(), "[UploadV2] Thumbnail already uploaded: {}", shown(earlier_thumbnail->asset_id));
  } else {
    // Both variables live outside the try because the finishing step has to be awaited after
    // success, failure and cancellation alike, and a catch block cannot contain co_await. The path
    // stays empty if generation threw.
    std::string thumbnail;
    std::exception_ptr cancelled;
    try {
      report("generating_thumbnail", 0);
      transcoder::ThumbnailOptions thumbnail_options;
      thumbnail = co_await transcoder::generate_thumbnail(io, probe_file, std::move(thumbnail_options));
      if (!thumbnail.empty() && fs::exists(platform::path_from_utf8(thumbnail), ec)) {
        report("uploading_thumbnail", 0);
        AssetSend thumbnail_send =
            asset_send(thumbnail, AssetCategory::THUMBNAIL, task_id, std::nullopt, "uploading_thumbnail");
        const AssetUploadRecord uploaded = co_await continue_asset(std::move(thumbnail_send));
        result.thumbnail_asset_id = uploaded.asset_id;
        LOG_INFO(media_upload_log(), "[UploadV2] Thumbnail uploaded: {}", shown(uploaded.asset_id));
      }
    } catch (const HttpCancelled&) {
      // Kept apart from other failures: swallowing a cancellation like an ordinary thumbnail error
      // would let the upload carry on to the transcoded file.
      cancelled = std::current_exception();
    } catch (const std::exception& e) {
      // The upload goes on without a thumbnail, and its asset id in the result stays null unless
      // it had been set before the failure.
      LOG_INFO(media_upload_log(), "[UploadV2] Warning: Thumbnail generation/upload failed: {}", e.what());
    }
    co_await finish_thumbnail(thumbnail, cancelled);
  }

  // Looked up again because the file may have gone during the earlier stages. In that case the
  // stage is skipped and transcoded_asset_id stays null.
  if (has_transcoded && fs::exists(platform::path_from_utf8(transcoded_path), ec)) {
    report("uploading_transcoded", 0);
    AssetSend transcoded_send =
        asset_send(transcoded_path, AssetCategory::TRANSCODED, task_id, metadata, "uploading_transcoded");
    // Not guarded by a try: a failure here loses the result although the original is already
    // confirmed. With a journal, the next attempt can pass over the confirmed assets and come back
    // to this one.
    const AssetUploadRecord uploaded = co_await continue_asset(std::move(transcoded_send));
    result.transcoded_asset_id = uploaded.asset_id;
    LOG_INFO(media_upload_log(), "[UploadV2] Transcoded uploaded: {}", shown(uploaded.asset_id));
  }
  LOG_INFO(media_upload_log(), "[UploadV2] Upload complete: {}", result.to_json().dump());
  co_return result;
}

}  // namespace vexmoor::uploader
