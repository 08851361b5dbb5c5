// The single and the multipart transfer. A multipart transfer runs
// MAX_CONCURRENT_UPLOADS lanes on the loop; each lane takes the next part
// descriptor in the given order and keeps its place through the part's size
// check, every attempt and every wait between attempts, exactly as a permit of
// a first-come counting semaphore would. All state of a transfer lives on the
// loop, so the byte count and the progress reports need no lock.
#include "uploader/presigned_transfer.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "uploader/http_client.hpp"
#include "uploader/logs.hpp"
#include "uploader/md5.hpp"
#include "uploader/upload_support.hpp"

namespace vexmoor::uploader {
namespace {

using detail::size_on_disk;

namespace fs = std::filesystem;

constexpr std::chrono::seconds SINGLE_TIMEOUT{3600};
constexpr std::chrono::seconds PART_TIMEOUT{600};

// Cancels a timer from whichever thread stops the token.
struct CancelTimer {
  asio::any_io_executor executor;
  std::weak_ptr<asio::steady_timer> timer;
  void operator()() const {
    auto cancel = [target = timer] {
      if (auto live = target.lock()) live->cancel();
    };
    asio::post(executor, std::move(cancel));
  }
};

// Waits `delay`; throws HttpCancelled when `stop` ends the wait early.
Task<void> wait_before_retry(std::chrono::seconds delay, StopToken stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  const StopCallback<CancelTimer> cancel_on_stop(stop, CancelTimer{executor, timer});
  boost::system::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (stop.stop_requested()) throw HttpCancelled();
}

// The ETag header without its enclosing quotes; when that is empty and
// `from_json_body`, the `etag` of a JSON answer; else empty.
std::string etag_of(const HttpResponse& response, bool from_json_body) {
  std::string etag = response.header("ETag").value_or("");
  const auto first = etag.find_first_not_of('"');
  etag =
      first == std::string::npos ? std::string() : etag.substr(first, etag.find_last_not_of('"') - first + 1);
  if (!etag.empty() || !from_json_body) return etag;
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (!body.is_object()) return "";
  const auto found = body.find("etag");
  if (found == body.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// What storage's answer says of the bytes it received. For a plain PUT it
// answers the MD5 of what it stored as the ETag; other ETags (multipart
// objects, server-side encryption) prove nothing either way.
enum class Delivered { verified, unverified, encrypted, corrupted };

// The encryption named in an answer whose ETag is not the MD5 of the bytes:
// SSE-KMS (also dual-layer) and SSE-C. Empty for none, and for SSE-S3,
// whose ETag is the MD5.
std::string encryption_without_md5(const HttpResponse& response) {
  if (const auto mode = response.header("x-amz-server-side-encryption");
      mode && (*mode == "aws:kms" || *mode == "aws:kms:dsse"))
    return *mode;
  if (const auto algorithm = response.header("x-amz-server-side-encryption-customer-algorithm"))
    return "SSE-C " + *algorithm;
  return "";
}

Delivered check_delivery(const HttpResponse& response, std::string_view etag) {
  if (!encryption_without_md5(response).empty()) return Delivered::encrypted;
  if (!response.sent_md5 || !is_md5_etag(etag)) return Delivered::unverified;
  std::string lower(etag);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower == *response.sent_md5 ? Delivered::verified : Delivered::corrupted;
}

// State of one multipart transfer, shared by its lanes.
struct Multipart {
  Multipart(const asio::any_io_executor& executor, fs::path path, std::uint64_t size, std::uint64_t disk_size,
            std::vector<PartUrl> parts, PartRoad part_road, TransferProgress progress, PartLedger ledger,
            SentBytes sent_bytes_callback)
      : file_path(std::move(path)),
        file_size(size),
        on_disk(disk_size),
        part_urls(std::move(parts)),
        road(part_road),
        progress_callback(std::move(progress)),
        on_accepted(std::move(ledger.on_accepted)),
        on_sent(std::move(sent_bytes_callback)),
        sent(part_urls.size()),
        lanes_done(executor, asio::steady_timer::time_point::max()) {
    for (auto& part : ledger.accepted) earlier.emplace(part.part_number, std::move(part.etag));
  }

  // The first failure ends the transfer: everything still running is
  // withdrawn and its outcome ignored.
  void fail(std::exception_ptr error) {
    if (!failure) failure = std::move(error);
    abandon.request_stop();
  }

  const fs::path file_path;
  const std::uint64_t file_size;
  const std::uint64_t on_disk;  // measured once when the transfer started
  const std::vector<PartUrl> part_urls;
  const PartRoad road;
  const TransferProgress progress_callback;
  std::map<int, std::string> earlier;  // part number -> ETag storage gave an earlier attempt
  const std::function<void(const CompletedPart&)> on_accepted;
  const SentBytes on_sent;
  HttpPool pool;  // shared by the asset road's part requests
  StopSource abandon;
  std::size_t next_part = 0;
  std::uint64_t sent_bytes = 0;
  std::vector<std::optional<SentPart>> sent;  // by descriptor
  std::exception_ptr failure;
  int lanes_running = 0;
  asio::steady_timer lanes_done;
};

// Where part n lies in a file of `size` bytes: its offset and length (0 for
// a part beyond the end).
struct PartPlace {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

PartPlace place_in(std::uint64_t size, int number) {
  if (number < 1) throw RuntimeFailure(fmt::format("Part {} has no place in the file", number));
  const std::uint64_t offset = static_cast<std::uint64_t>(number - 1) * PART_SIZE;
  return PartPlace{offset, size > offset ? std::min(PART_SIZE, size - offset) : 0};
}

// From the size measured when the transfer started: a helper-thread call per
// part would queue behind whatever else holds the helper threads.
PartPlace place_of(const Multipart& transfer, int number) {
  return place_in(transfer.on_disk, number);
}

// One PUT of a part, without a Content-Type: part URLs are signed without one.
HttpRequest part_request(const Multipart& transfer, const PartUrl& part, const PartPlace& place) {
  HttpRequest request;
  request.method = "PUT";
  request.url = part.url;
  if (place.length == 0) {
    request.body = std::string();
  } else {
    request.body = FileBody{transfer.file_path, place.offset, place.length};
  }
  request.stop = transfer.abandon.get_token();
  request.digest_body = true;
  request.on_sent = transfer.on_sent;
  return request;
}

// The asset road: a part beyond the end of the file is skipped; each attempt
// waits 600 s at most over the transfer's pool; 200 is success, with the ETag
// header or the answer's `etag`; a refusal or a request error is followed by
// a wait of attempt x 1 s; the third failure ends the part.
Task<std::optional<SentPart>> send_asset_part(Multipart& transfer, PartUrl part) {
  const int number = part.part_number;
  const PartPlace place = place_of(transfer, number);
  if (place.length == 0) {
    LOG_INFO(media_upload_log(), "[MediaUpload] Warning: Part {} has 0 bytes. Skipping.", number);
    co_return std::nullopt;
  }
  LOG_INFO(media_upload_log(), "[MediaUpload] Uploading Part {} ({:.2f} MB)...", number,
           static_cast<double>(place.length) / 1048576.0);
  for (int attempt = 1;; ++attempt) {
    HttpRequest request = part_request(transfer, part, place);
    request.timeout = PART_TIMEOUT;
    std::optional<HttpResponse> response;
    std::string request_error;
    try {
      auto exchange = transfer.pool.request(std::move(request));
      response = co_await std::move(exchange);
    } catch (const HttpCancelled&) {
      throw;
    } catch (const HttpRequestError& e) {
      request_error = e.what();
    }
    const bool stored = response && response->status == 200;
    std::string etag = stored ? etag_of(*response, true) : std::string();
    const Delivered delivered = stored ? check_delivery(*response, etag) : Delivered::unverified;
    if (stored && delivered != Delivered::corrupted) {
      if (delivered == Delivered::encrypted)
        LOG_INFO(media_upload_log(),
                 "[MediaUpload] Part {} unverified: storage encrypts it ({}), its ETag is no MD5", number,
                 encryption_without_md5(*response));
      LOG_INFO(media_upload_log(), "[MediaUpload] Part {} success! ETag: {}...", number,
               utf8_prefix(etag, 20));
      co_return SentPart{number, std::move(etag), place.length, delivered == Delivered::verified};
    }
    if (stored) {
      const std::string message = fmt::format("Part {} was corrupted in transit", number);
      LOG_INFO(media_upload_log(), "[MediaUpload] {}: storage holds MD5 {}, {} was sent", message, etag,
               *response->sent_md5);
      if (attempt >= MAX_RETRIES) throw RuntimeFailure(message);
    } else if (response) {
      const std::string message = fmt::format("Part {} failed: {} - {}", number, response->status,
                                              utf8_prefix(to_valid_utf8(response->body), 200));
      LOG_INFO(media_upload_log(), "[MediaUpload] {}", message);
      if (attempt >= MAX_RETRIES)
        throw StorageRefusal(message, response->status, to_valid_utf8(response->body));
    } else {
      LOG_INFO(media_upload_log(), "[MediaUpload] Part {} attempt {} failed: {}", number, attempt,
               request_error);
      if (attempt >= MAX_RETRIES)
        throw RuntimeFailure(
            fmt::format("Part {} failed after {} attempts: {}", number, MAX_RETRIES, request_error));
    }
    auto waiting = wait_before_retry(std::chrono::seconds(attempt), transfer.abandon.get_token());
    co_await std::move(waiting);
  }
}

// The playlist road: every part is sent, an empty one with an empty body;
// each attempt in a pool of its own without a time-out; 200, 201 and 204
// are success, with the ETag header; a refusal is tried again at once, any
// other failure after attempt x 1 s; the third failure ends the part, a
// refusal as "Part {n} failed: {status}", anything else as it is.
Task<std::optional<SentPart>> send_playlist_part(Multipart& transfer, PartUrl part) {
  const int number = part.part_number;
  const PartPlace place = place_of(transfer, number);
  for (int attempt = 1;; ++attempt) {
    HttpRequest request = part_request(transfer, part, place);
    std::optional<HttpResponse> response;
    std::exception_ptr raised;
    try {
      auto exchange = request_once(std::move(request));
      response = co_await std::move(exchange);
    } catch (const HttpCancelled&) {
      throw;
    } catch (const std::exception&) {
      raised = std::current_exception();
    }
    if (response) {
      const int status = response->status;
      if (status == 200 || status == 201 || status == 204) {
        std::string etag = etag_of(*response, false);
        const Delivered delivered = check_delivery(*response, etag);
        if (delivered != Delivered::corrupted)
          co_return SentPart{number, std::move(etag), place.length, delivered == Delivered::verified};
        if (attempt >= MAX_RETRIES)
          throw RuntimeFailure(fmt::format("Part {} was corrupted in transit", number));
      } else {
        if (attempt >= MAX_RETRIES) throw RuntimeFailure(fmt::format("Part {} failed: {}", number, status));
        if (transfer.abandon.stop_requested()) throw HttpCancelled();
        continue;
      }
    }
    if (!response && attempt >= MAX_RETRIES) std::rethrow_exception(raised);
    auto waiting = wait_before_retry(std::chrono::seconds(attempt), transfer.abandon.get_token());
    co_await std::move(waiting);
  }
}

Task<std::optional<SentPart>> send_part(Multipart& transfer, const PartUrl& part) {
  if (transfer.road == PartRoad::asset) return send_asset_part(transfer, part);
  return send_playlist_part(transfer, part);
}

// Too few parts would store a cut-off file and still report 100.
void check_coverage(const std::vector<PartUrl>& part_urls, std::uint64_t file_size) {
  const std::uint64_t needed = std::max<std::uint64_t>(1, (file_size + PART_SIZE - 1) / PART_SIZE);
  std::vector<bool> covered(needed + 1, false);
  for (const PartUrl& part : part_urls) {
    if (part.part_number >= 1 && static_cast<std::uint64_t>(part.part_number) <= needed)
      covered[part.part_number] = true;
  }
  for (std::uint64_t number = 1; number <= needed; ++number) {
    if (!covered[number])
      throw RuntimeFailure(
          fmt::format("The part URLs do not cover the file: {} bytes need {} parts, part {} has no URL",
                      file_size, needed, number));
  }
}

// One lane: takes descriptors in order until none is left or the transfer
// has been abandoned, and counts each sent part into the progress.
Task<void> run_lane(std::shared_ptr<Multipart> transfer) {
  while (transfer->next_part < transfer->part_urls.size()) {
    if (transfer->abandon.stop_requested()) {
      transfer->fail(std::make_exception_ptr(HttpCancelled()));
      co_return;
    }
    const std::size_t index = transfer->next_part++;
    const PartUrl& part = transfer->part_urls[index];
    std::optional<SentPart> sent;
    if (const auto found = transfer->earlier.find(part.part_number); found != transfer->earlier.end()) {
      const PartPlace place = place_of(*transfer, part.part_number);
      // Judged when it was sent.
      sent = SentPart{part.part_number, found->second, place.length, true};
    } else {
      auto uploading = send_part(*transfer, part);
      sent = co_await std::move(uploading);
      // Storage holds the part even when the transfer is being abandoned.
      if (sent && transfer->on_accepted) transfer->on_accepted(CompletedPart{sent->part_number, sent->etag});
    }
    if (!sent || transfer->abandon.stop_requested()) continue;

    transfer->sent_bytes += sent->size;
    if (transfer->progress_callback) {
      const int percent = transfer->file_size == 0
                              ? 99
                              : static_cast<int>(static_cast<double>(transfer->sent_bytes) /
                                                 static_cast<double>(transfer->file_size) * 100.0);
      transfer->progress_callback(std::min(99, percent));
    }
    transfer->sent[index] = std::move(sent);
  }
}

// Passes a stop of the caller's token on to the transfer.
struct ForwardStop {
  StopSource* target;
  void operator()() const { target->request_stop(); }
};

}  // namespace

Task<std::vector<SentPart>> upload_parts(fs::path file_path, std::uint64_t file_size,
                                         std::vector<PartUrl> part_urls, PartRoad road,
                                         TransferProgress progress_callback, StopToken stop,
                                         PartLedger ledger, SentBytes on_sent) {
  check_coverage(part_urls, file_size);
  const std::uint64_t on_disk = size_on_disk(file_path);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto transfer =
      std::make_shared<Multipart>(executor, std::move(file_path), file_size, on_disk, std::move(part_urls),
                                  road, std::move(progress_callback), std::move(ledger), std::move(on_sent));
  const StopCallback<ForwardStop> forward_stop(stop, ForwardStop{&transfer->abandon});

  const auto lane_ended = [transfer](std::exception_ptr error) {
    if (error) transfer->fail(error);
    if (--transfer->lanes_running == 0) transfer->lanes_done.cancel();
  };
  for (int lane = 0; lane < MAX_CONCURRENT_UPLOADS; ++lane) {
    ++transfer->lanes_running;
    asio::co_spawn(executor, run_lane(transfer), lane_ended);
  }
  while (transfer->lanes_running > 0) {
    boost::system::error_code ignored;
    co_await transfer->lanes_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (transfer->failure) std::rethrow_exception(transfer->failure);

  std::vector<SentPart> sent;
  sent.reserve(transfer->sent.size());
  for (auto& part : transfer->sent) {
    if (part) sent.push_back(std::move(*part));
  }
  co_return sent;
}

std::uint64_t bytes_of_parts(const std::vector<CompletedPart>& accepted, std::uint64_t file_size) {
  std::uint64_t total = 0;
  for (const CompletedPart& part : accepted) {
    if (part.part_number >= 1) total += place_in(file_size, part.part_number).length;
  }
  return total;
}

Task<void> upload_single(fs::path file_path, [[maybe_unused]] std::uint64_t file_size, std::string upload_url,
                         std::string content_type, TransferProgress progress_callback, StopToken stop,
                         SentBytes on_sent) {
  if (upload_url.empty()) throw RuntimeFailure("No upload URL provided");
  // The body is streamed with the length the file has now: one look at the
  // file, not a wait for a helper thread that other work may hold.
  const std::uint64_t length = size_on_disk(file_path);

  LOG_INFO(media_upload_log(), "[MediaUpload] Using Content-Type: {}", content_type);
  LOG_INFO(media_upload_log(), "[MediaUpload] Presigned URL: {}...",
           utf8_prefix(redact_url(upload_url), 100));

  HttpPool pool;
  // Only bytes that storage proves it received wrong are sent again.
  for (int attempt = 1;; ++attempt) {
    HttpRequest request;
    request.method = "PUT";
    request.url = upload_url;
    request.headers = {{"Content-Type", content_type}};
    request.body = FileBody{file_path, 0, length};
    request.timeout = SINGLE_TIMEOUT;
    request.stop = stop;
    request.digest_body = true;
    request.on_sent = on_sent;

    auto exchange = pool.request(std::move(request));
    const HttpResponse response = co_await std::move(exchange);
    if (response.status != 200 && response.status != 201 && response.status != 204) {
      const std::string body = to_valid_utf8(response.body);
      throw StorageRefusal(fmt::format("Single upload failed: {} - {}", response.status, body),
                           response.status, body);
    }
    const std::string etag = etag_of(response, false);
    const Delivered delivered = check_delivery(response, etag);
    if (delivered != Delivered::corrupted) {
      if (delivered == Delivered::unverified)
        LOG_INFO(media_upload_log(), "[MediaUpload] Upload unverified: storage answered no MD5 ETag");
      if (delivered == Delivered::encrypted)
        LOG_INFO(media_upload_log(),
                 "[MediaUpload] Upload unverified: storage encrypts it ({}), its ETag is no MD5",
                 encryption_without_md5(response));
      break;
    }
    LOG_INFO(media_upload_log(),
             "[MediaUpload] The upload was corrupted in transit: storage holds MD5 {}, {} was sent", etag,
             *response.sent_md5);
    if (attempt >= MAX_RETRIES) throw RuntimeFailure("The upload was corrupted in transit");
  }
  if (progress_callback) progress_callback(100);
}

Task<std::vector<CompletedPart>> upload_multipart(fs::path file_path, std::uint64_t file_size,
                                                  std::vector<PartUrl> part_urls,
                                                  TransferProgress progress_callback, StopToken stop,
                                                  PartLedger ledger, SentBytes on_sent) {
  if (part_urls.empty()) throw RuntimeFailure("No part URLs provided for multipart upload");
  TransferProgress per_part = progress_callback;
  auto sending = upload_parts(std::move(file_path), file_size, std::move(part_urls), PartRoad::asset,
                              std::move(per_part), std::move(stop), std::move(ledger), std::move(on_sent));
  std::vector<SentPart> sent = co_await std::move(sending);

  std::sort(sent.begin(), sent.end(),
            [](const SentPart& a, const SentPart& b) { return a.part_number < b.part_number; });
  std::vector<CompletedPart> completed;
  completed.reserve(sent.size());
  std::size_t unverified = 0;
  for (auto& part : sent) {
    if (!part.verified) ++unverified;
    completed.push_back(CompletedPart{part.part_number, std::move(part.etag)});
  }
  if (unverified > 0)
    LOG_INFO(media_upload_log(), "[MediaUpload] Upload unverified: {} of {} parts had no MD5 ETag",
             unverified, sent.size());
  if (progress_callback) progress_callback(100);
  LOG_INFO(media_upload_log(), "[MediaUpload] All {} parts uploaded successfully!", completed.size());
  co_return completed;
}

}  // namespace vexmoor::uploader
