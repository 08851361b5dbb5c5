/*
 * Uploads one media file in three steps: initiate the asset with the media service, move the bytes
 * to storage, and confirm. send_asset runs the steps over one AssetState, and the optional journal
 * is told of the initiation, of accepted parts and of the confirmation, so that a later attempt
 * can pass that state back as the earlier one. continue_asset wraps it for such attempts and
 * starts over once when the service or storage no longer accepts the old state. ByteReporter
 * limits how often byte counts reach their listener during the transfer.
 */
#include "uploader/asset_send.hpp"

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/system.hpp"
#include "uploader/http_client.hpp"
#include "uploader/logs.hpp"
#include "uploader/upload_support.hpp"

namespace vexmoor::uploader::detail {
namespace {

namespace fs = std::filesystem;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Storage refuses a presigned request past its expiry with 403 and says so.
bool refused_as_expired(const std::exception& e) {
  // The pointer form of dynamic_cast gives null for other exception types, so any exception may be
  // passed in. The status alone does not suffice, since a 403 can have causes that new URLs would
  // not cure; both spellings are tested because the search is case-sensitive.
  const auto* refusal = dynamic_cast<const StorageRefusal*>(&e);
  return refusal != nullptr && refusal->status == 403 &&
         (contains(refusal->body, "expired") || contains(refusal->body, "Expired"));
}

// Storage no longer holds the earlier attempt's upload: a bucket lifecycle
// rule aborted the unfinished multipart upload, or the object is gone.
bool storage_forgot(const std::exception& e) {
  // The error code in the body counts under any status, so a refusal that names NoSuchUpload is
  // recognised even when it is neither 404 nor 410.
  const auto* refusal = dynamic_cast<const StorageRefusal*>(&e);
  return refusal != nullptr &&
         (refusal->status == 404 || refusal->status == 410 || contains(refusal->body, "NoSuchUpload"));
}

// The media service no longer knows the asset an earlier attempt initiated,
// or cannot complete it because storage dropped its multipart upload.
bool asset_forgotten(const std::exception& e) {
  // The start of the message tells a refused confirm from a refused initiate, which has the same
  // type. Whoever changes that wording must change it here too, or the fresh start no longer
  // happens.
  const auto* refusal = dynamic_cast<const ServiceRefusal*>(&e);
  return refusal != nullptr && std::string_view(e.what()).starts_with("Failed to confirm upload") &&
         (refusal->status == 404 || refusal->status == 410 || contains(refusal->body, "NoSuchUpload"));
}

// Uses the system clock because the result is compared with expiry times in Unix seconds, which a
// steady clock cannot provide.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// URLs that expire within this margin are not worth starting on.
constexpr std::int64_t EXPIRY_MARGIN_SECONDS = 300;

// A fraction is cut off, so 1079.9 becomes 1079. A missing member, or one that is not a number,
// gives nullopt, and the confirm request goes out without the value.
std::optional<std::int64_t> whole_member(const Json& meta, const char* key) {
  const Json& value = member_or_null(meta, key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return std::nullopt;
}

// Why the earlier attempt's asset cannot be continued; nullptr when it can.
// URLs whose expiry nobody can read are tried: storage says when they no
// longer work.
const char* fresh_reason(const AssetState& earlier, std::int64_t file_size) {
  // Another size means the stored parts and the part list belong to different content, so nothing
  // of the earlier attempt can be used.
  if (earlier.file_size != file_size) return "the file has another size";
  // An expires_at of 0 stands for an unreadable expiry and skips the test. At time 1000 a URL
  // expiring at 1299 is turned down, while one expiring at 1300 is still used.
  if (earlier.expires_at != 0 && earlier.expires_at < unix_now() + EXPIRY_MARGIN_SECONDS)
    return "its upload URLs have expired";
  return nullptr;
}

// The initiate request, its answer read into `asset`; gives the task.
Task<Json> initiate_asset(const AssetSend& send, const std::string& file_name, std::int64_t file_size,
                          const std::string& content_type, AssetState& asset) {
  const std::string_view category = wire_text(send.category);
  LOG_INFO(media_upload_log(), "[MediaUpload] Initiating upload: {} ({} bytes) as {}", file_name, file_size,
           category);
  Json answer;
  try {
    auto initiating =
        initiate_media_upload(send.project_id, file_name, file_size, content_type, send.category,
                              send.playlist_id, send.task_id, send.meta_data, send.stop);
    answer = co_await std::move(initiating);
  } catch (const ServiceRefusal& e) {
    // When the task id came from an earlier attempt, 404 or 410 is reported as TaskForgotten, so
    // the caller can tell it from other refusals, which pass through unchanged.
    if (send.task_from_earlier && (e.status == 404 || e.status == 410)) throw TaskForgotten{e.what()};
    throw;
  }
  const Json& new_task = member_or_null(answer, "task_id");
  const Json& strategy = member_or_null(answer, "strategy");
  asset.asset_id = member_or_null(answer, "asset_id");
  LOG_INFO(media_upload_log(), "[MediaUpload] Got response: task_id={}, asset_id={}, strategy={}",
           shown(new_task), shown(asset.asset_id), shown(strategy));
  // A strategy that is missing or not a string becomes empty, and whatever is not MULTIPART takes
  // the single transfer, here and in transfer_asset.
  asset.strategy = strategy.is_string() ? strategy.get<std::string>() : std::string();
  asset.file_size = file_size;
  std::vector<std::string> urls;
  if (asset.strategy == "MULTIPART") {
    const Json& listed = member_or_null(answer, "parts");
    if (listed.is_array()) {
      for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto part = listed_part(listed[i], "part_number", "url", fmt::format("parts[{}]", i),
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
  // One time stands for the whole set: the first URL to lapse is enough to stop the upload, so
  // fresh_reason needs the earliest.
  asset.expires_at = earliest_expiry(urls);
  // Recorded once the state is complete and before any byte moves, so an interruption during the
  // transfer leaves something to continue from.
  if (send.journal) send.journal->initiated(new_task, send.category, asset);
  co_return new_task;
}

// The bytes of the asset to storage; gives the parts to confirm (none for
// the single transfer).
Task<std::vector<CompletedPart>> transfer_asset(const AssetSend& send, const fs::path& path,
                                                std::uint64_t size, const std::string& content_type,
                                                const AssetState& asset) {
  const bool multipart = asset.strategy == "MULTIPART";
  SentBytes on_sent;
  if (send.bytes) {
    // Parts that storage accepted earlier count as stored from the start. A single transfer has no
    // parts to keep and begins at 0.
    send.bytes->start(size, multipart ? bytes_of_parts(asset.accepted, size) : 0);
    on_sent = [bytes = send.bytes](std::uint64_t count) { bytes->add(count); };
  }
  std::vector<CompletedPart> parts;
  TransferProgress callback = send.progress;
  StopToken token = send.stop;
  if (multipart) {
    PartLedger ledger;
    // Tells the multipart upload which parts an earlier attempt already stored; for a newly
    // initiated asset the list is empty.
    ledger.accepted = asset.accepted;
    if (send.journal) {
      // Each part is journalled as it is accepted and not at the end, so a broken transfer keeps
      // the parts it got through.
      ledger.on_accepted = [journal = send.journal, category = send.category](const CompletedPart& part) {
        journal->part_accepted(category, part);
      };
    }
    // Copied because the asset is const here and confirm_asset reads it afterwards, while the
    // upload takes its list by move.
    std::vector<PartUrl> part_urls = asset.part_urls;
    auto sending = upload_multipart(path, size, std::move(part_urls), std::move(callback), std::move(token),
                                    std::move(ledger), std::move(on_sent));
    parts = co_await std::move(sending);
  } else {
    std::string upload_url = asset.upload_url;
    auto sending = upload_single(path, size, std::move(upload_url), content_type, std::move(callback),
                                 std::move(token), std::move(on_sent));
    co_await std::move(sending);
  }
  // Delivers bytes that the reporting interval was still holding back. A transfer that throws does
  // not get here.
  if (send.bytes) send.bytes->finish();
  co_return parts;
}

// The confirm request; gives the s3_key. An answer of 409 means the media
// service completed the asset already (an earlier confirm whose answer was
// lost): that is the confirmation.
Task<Json> confirm_asset(const AssetSend& send, const std::string& file_name, const AssetState& asset,
                         std::vector<CompletedPart> parts) {
  std::optional<std::int64_t> width, height;
  std::optional<double> duration;
  if (send.meta_data) {
    width = whole_member(*send.meta_data, "width");
    height = whole_member(*send.meta_data, "height");
    const Json& seconds = member_or_null(*send.meta_data, "duration");
    if (seconds.is_number()) duration = seconds.get<double>();
  }
  // Stays empty only when the service answered 409, and so selects below which answer the s3_key
  // is read from.
  std::optional<Json> confirmed;
  std::string completed_before;
  try {
    std::string confirmed_id = id_text(asset.asset_id);
    StopToken token = send.stop;
    auto confirming = confirm_media_upload(std::move(confirmed_id), std::move(parts), width, height, duration,
                                           std::move(token));
    confirmed = co_await std::move(confirming);
  } catch (const ServiceRefusal& e) {
    if (e.status != 409) throw;
    // The body is copied out because the exception ends with its handler, and the key is read from
    // it further down.
    completed_before = e.body;
  }
  Json s3_key;
  if (confirmed) {
    LOG_INFO(media_upload_log(), "[MediaUpload] Upload confirmed: {}", confirmed->dump());
    s3_key = member_or_null(*confirmed, "s3_key");
  } else {
    LOG_INFO(media_upload_log(), "[MediaUpload] Already completed by the media service: {} as {}: {}",
             file_name, wire_text(send.category), completed_before);
    // Parsing with exceptions turned off: a body that is not JSON gives a discarded value instead
    // of a throw, so an upload that is already complete does not fail on its wording.
    s3_key = member_or_null(Json::parse(completed_before, nullptr, false), "s3_key");
  }
  // Both roads come through here, so the next attempt finds the asset confirmed and send_asset
  // returns without sending anything.
  if (send.journal) send.journal->confirmed(send.category, s3_key);
  co_return s3_key;
}

}  // namespace

ByteReporter::ByteReporter(std::function<void(const TransferBytes&)> sink, std::string stage)
    : sink_(std::move(sink)) {
  bytes_.stage = std::move(stage);
}

// Reports at once, so the listener knows the totals before the first byte. The moved count is not
// reset: a second start through the same reporter adds to what the first one sent.
void ByteReporter::start(std::uint64_t file_size, std::uint64_t stored) {
  bytes_.file_size = file_size;
  bytes_.stored = stored;
  emit();
}

// Counts every call but reports at most once per INTERVAL. What is held back stays pending until a
// later add or finish sends it.
void ByteReporter::add(std::uint64_t bytes) {
  bytes_.moved += bytes;
  pending_ = true;
  if (std::chrono::steady_clock::now() - last_ >= INTERVAL) emit();
}

void ByteReporter::finish() {
  if (pending_) emit();
}

// Notes the time and clears the pending mark before calling out. The sink is called without a
// test, so it must not be empty.
void ByteReporter::emit() {
  last_ = std::chrono::steady_clock::now();
  pending_ = false;
  sink_(bytes_);
}

// Takes its argument by value so that the coroutine owns it across suspensions. The earlier state
// is only pointed to, and the caller must keep it alive until it has been copied here.
Task<AssetUploadRecord> send_asset(AssetSend send) {
  const fs::path path = platform::path_from_utf8(send.file_path);
  const std::string file_name = path.filename().string();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw FileNotFoundFailure(fmt::format("No such file or directory: '{}'", send.file_path));
  const auto file_size = static_cast<std::int64_t>(size);
  const std::string content_type = get_mime_type(send.file_path);
  const std::string_view category = wire_text(send.category);

  const AssetState* earlier = send.earlier;
  // Nothing is sent for a confirmed asset, but the file must still exist, since its size was read
  // above. The record carries a null task, as the caller already has it.
  if (earlier != nullptr && earlier->confirmed) {
    LOG_INFO(media_upload_log(), "[MediaUpload] Already confirmed by an earlier attempt: {} as {}", file_name,
             category);
    if (send.progress) send.progress(100);
    co_return AssetUploadRecord{Json(), earlier->asset_id, earlier->s3_key, std::string(category)};
  }
  if (earlier != nullptr) {
    if (const char* reason = fresh_reason(*earlier, file_size)) {
      LOG_INFO(media_upload_log(), "[MediaUpload] Initiating {} again: {}", category, reason);
      earlier = nullptr;
    }
  }

  Json task;  // null unless initiated here: the caller knows the earlier task
  AssetState asset;
  if (earlier != nullptr) {
    // Works on a copy, so the caller's record of the earlier attempt stays as it was.
    asset = *earlier;
    LOG_INFO(media_upload_log(),
             "[MediaUpload] Continuing upload: {} ({} bytes) as {}, {} of {} parts already stored", file_name,
             file_size, category, asset.accepted.size(), asset.part_urls.size());
  } else {
    auto initiating = initiate_asset(send, file_name, file_size, content_type, asset);
    task = co_await std::move(initiating);
  }

  auto transferring = transfer_asset(send, path, size, content_type, asset);
  std::vector<CompletedPart> parts = co_await std::move(transferring);
  // Runs when the bytes are in storage and the service has not yet been told. If the hook throws,
  // the asset stays unconfirmed, and the wrapper lets callers tell the hook's error from an upload
  // error.
  if (send.before_confirm) {
    try {
      send.before_confirm(send.category, send.file_path);
    } catch (...) {
      throw HookFailure{std::current_exception()};
    }
  }
  auto confirming = confirm_asset(send, file_name, asset, std::move(parts));
  const Json s3_key = co_await std::move(confirming);
  co_return AssetUploadRecord{task, asset.asset_id, s3_key, std::string(category)};
}

Task<AssetUploadRecord> continue_asset(AssetSend send) {
  // A second start makes sense only after continuing an unconfirmed asset. With no earlier state,
  // or a confirmed one, a failure goes straight to the caller.
  if (send.earlier == nullptr || send.earlier->confirmed) {
    auto sending = send_asset(std::move(send));
    co_return co_await std::move(sending);
  }
  // A second start must not move the stage's percent back.
  if (send.progress) {
    // The highest percent is shared, because this function is copied into both sends. If the first
    // reached 60, the second's reports up to 60 are dropped and 65 is passed on; starting at -1
    // lets a first 0 through.
    send.progress = [report = std::move(send.progress), highest = std::make_shared<int>(-1)](int percent) {
      if (percent <= *highest) return;
      *highest = percent;
      report(percent);
    };
  }
  // Copied after progress has been wrapped and before send is moved away, so the second start
  // shares the same percent guard and has its arguments intact.
  AssetSend again = send;
  again.earlier = nullptr;
  try {
    auto sending = send_asset(std::move(send));
    co_return co_await std::move(sending);
  } catch (const HttpCancelled&) {
    // Caught ahead of the general handler so that a cancelled upload is never taken for a reason
    // to start again.
    throw;
  } catch (const std::exception& e) {
    const std::string_view kind = wire_text(again.category);
    if (refused_as_expired(e)) {
      LOG_INFO(media_upload_log(), "[MediaUpload] Initiating {} again: storage refused the earlier URLs: {}",
               kind, e.what());
    } else if (storage_forgot(e)) {
      LOG_INFO(media_upload_log(),
               "[MediaUpload] Initiating {} again: storage no longer holds the earlier upload: {}", kind,
               e.what());
    } else if (asset_forgotten(e)) {
      LOG_INFO(media_upload_log(),
               "[MediaUpload] Initiating {} again: the media service refused to confirm it: {}", kind,
               e.what());
    } else {
      throw;
    }
  }
  // Placed after the handlers because a coroutine cannot await inside a catch block. There is one
  // fresh start: an error from it goes to the caller.
  auto sending = send_asset(std::move(again));
  co_return co_await std::move(sending);
}

}  // namespace vexmoor::uploader::detail
