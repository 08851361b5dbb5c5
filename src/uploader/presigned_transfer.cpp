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
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "uploader/http_client.hpp"
#include "uploader/upload_support.hpp"

namespace vexmoor::uploader {
namespace {

using detail::measure_file;

namespace fs = std::filesystem;

constexpr std::chrono::seconds SINGLE_TIMEOUT{3600};
constexpr std::chrono::seconds PART_TIMEOUT{600};

std::shared_ptr<spdlog::logger> log() {
  return logging::get("uploader.media_upload");
}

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
Task<void> wait_before_retry(std::chrono::seconds delay, std::stop_token stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  const std::stop_callback<CancelTimer> cancel_on_stop(stop, CancelTimer{executor, timer});
  boost::system::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (stop.stop_requested()) throw HttpCancelled();
}

// The ETag header without its enclosing quotes; when that is empty and the
// rules allow it, the `etag` of a JSON answer; else empty.
std::string etag_of(const HttpResponse& response, const PartRules& rules) {
  std::string etag = response.header("ETag").value_or("");
  const auto first = etag.find_first_not_of('"');
  etag =
      first == std::string::npos ? std::string() : etag.substr(first, etag.find_last_not_of('"') - first + 1);
  if (!etag.empty() || !rules.etag_from_json_body) return etag;
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (!body.is_object()) return "";
  const auto found = body.find("etag");
  if (found == body.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// State of one multipart transfer, shared by its lanes.
struct Multipart {
  Multipart(const asio::any_io_executor& executor, fs::path path, std::uint64_t size,
            std::vector<PartUrl> parts, const PartRules& part_rules, TransferProgress progress)
      : file_path(std::move(path)),
        file_size(size),
        part_urls(std::move(parts)),
        rules(part_rules),
        progress_callback(std::move(progress)),
        sent(part_urls.size()),
        lanes_done(executor, asio::steady_timer::time_point::max()) {}

  // The first failure ends the transfer: everything still running is
  // withdrawn and its outcome ignored.
  void fail(std::exception_ptr error) {
    if (!failure) failure = std::move(error);
    abandon.request_stop();
  }

  const fs::path file_path;
  const std::uint64_t file_size;
  const std::vector<PartUrl> part_urls;
  const PartRules rules;
  const TransferProgress progress_callback;
  HttpPool pool;  // shared by every part request unless the rules want fresh ones
  std::stop_source abandon;
  std::size_t next_part = 0;
  std::uint64_t sent_bytes = 0;
  std::vector<std::optional<SentPart>> sent;  // by descriptor
  std::exception_ptr failure;
  int lanes_running = 0;
  asio::steady_timer lanes_done;
};

// Sends one part: nothing (and no request) for a part beyond the end of the
// file when the rules skip those, else the part with its ETag, or throws once
// MAX_RETRIES attempts have failed.
Task<std::optional<SentPart>> upload_part(Multipart& transfer, PartUrl part) {
  const PartRules& rules = transfer.rules;
  const int number = part.part_number;
  if (number < 1) throw RuntimeFailure(fmt::format("Part {} has no place in the file", number));
  const std::uint64_t offset = static_cast<std::uint64_t>(number - 1) * PART_SIZE;
  auto measuring = measure_file(transfer.file_path);
  const std::uint64_t on_disk = co_await std::move(measuring);
  const std::uint64_t length = on_disk > offset ? std::min(PART_SIZE, on_disk - offset) : 0;
  if (length == 0 && rules.skip_empty_parts) {
    if (rules.log_lines) LOG_INFO(log(), "[MediaUpload] Warning: Part {} has 0 bytes. Skipping.", number);
    co_return std::nullopt;
  }
  if (rules.log_lines) {
    LOG_INFO(log(), "[MediaUpload] Uploading Part {} ({:.2f} MB)...", number,
             static_cast<double>(length) / 1048576.0);
  }

  for (int attempt = 1;; ++attempt) {
    // No header of our own: part URLs are signed without a content type.
    HttpRequest request;
    request.method = "PUT";
    request.url = part.url;
    if (length == 0) {
      request.body = std::string();
    } else {
      request.body = FileBody{transfer.file_path, offset, length};
    }
    if (rules.request_timeout) request.timeout = *rules.request_timeout;
    request.stop = transfer.abandon.get_token();

    std::optional<HttpResponse> response;
    std::string request_error;
    std::exception_ptr raised;
    try {
      if (rules.fresh_pool_per_attempt) {
        auto exchange = request_once(std::move(request));
        response = co_await std::move(exchange);
      } else {
        auto exchange = transfer.pool.request(std::move(request));
        response = co_await std::move(exchange);
      }
    } catch (const HttpCancelled&) {
      throw;
    } catch (const HttpRequestError& e) {
      request_error = e.what();
      raised = std::current_exception();
    } catch (const std::exception&) {
      if (!rules.retry_any_failure) throw;
      raised = std::current_exception();
    }

    bool wait = true;
    if (response) {
      const auto& accepted = rules.success_statuses;
      if (std::find(accepted.begin(), accepted.end(), response->status) != accepted.end()) {
        std::string etag = etag_of(*response, rules);
        if (rules.log_lines)
          LOG_INFO(log(), "[MediaUpload] Part {} success! ETag: {}...", number, utf8_prefix(etag, 20));
        co_return SentPart{number, std::move(etag), length};
      }
      const std::string message = rules.body_in_refusal
                                      ? fmt::format("Part {} failed: {} - {}", number, response->status,
                                                    utf8_prefix(to_valid_utf8(response->body), 200))
                                      : fmt::format("Part {} failed: {}", number, response->status);
      if (rules.log_lines) LOG_INFO(log(), "[MediaUpload] {}", message);
      if (attempt >= MAX_RETRIES) throw RuntimeFailure(message);
      wait = rules.wait_after_refusal;
    } else if (rules.retry_any_failure) {
      if (attempt >= MAX_RETRIES) std::rethrow_exception(raised);
    } else {
      if (rules.log_lines)
        LOG_INFO(log(), "[MediaUpload] Part {} attempt {} failed: {}", number, attempt, request_error);
      if (attempt >= MAX_RETRIES) {
        throw RuntimeFailure(
            fmt::format("Part {} failed after {} attempts: {}", number, MAX_RETRIES, request_error));
      }
    }
    if (wait) {
      auto waiting = wait_before_retry(std::chrono::seconds(attempt), transfer.abandon.get_token());
      co_await std::move(waiting);
    } else if (transfer.abandon.stop_requested()) {
      throw HttpCancelled();
    }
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
    auto uploading = upload_part(*transfer, transfer->part_urls[index]);
    std::optional<SentPart> sent = co_await std::move(uploading);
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
  std::stop_source* target;
  void operator()() const { target->request_stop(); }
};

}  // namespace

const PartRules ASSET_PART_RULES{
    .success_statuses = {200},
    .wait_after_refusal = true,
    .retry_any_failure = false,
    .etag_from_json_body = true,
    .skip_empty_parts = true,
    .request_timeout = PART_TIMEOUT,
    .fresh_pool_per_attempt = false,
    .body_in_refusal = true,
    .log_lines = true,
};

const PartRules PLAYLIST_PART_RULES{
    .success_statuses = {200, 201, 204},
    .wait_after_refusal = false,
    .retry_any_failure = true,
    .etag_from_json_body = false,
    .skip_empty_parts = false,
    .request_timeout = std::nullopt,
    .fresh_pool_per_attempt = true,
    .body_in_refusal = false,
    .log_lines = false,
};

Task<std::vector<SentPart>> upload_parts(fs::path file_path, std::uint64_t file_size,
                                         std::vector<PartUrl> part_urls, const PartRules& rules,
                                         TransferProgress progress_callback, std::stop_token stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto transfer = std::make_shared<Multipart>(
      executor, std::move(file_path), file_size, std::move(part_urls), rules, std::move(progress_callback));
  const std::stop_callback<ForwardStop> forward_stop(stop, ForwardStop{&transfer->abandon});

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

Task<void> upload_single(fs::path file_path, [[maybe_unused]] std::uint64_t file_size, std::string upload_url,
                         std::string content_type, TransferProgress progress_callback, std::stop_token stop) {
  if (upload_url.empty()) throw RuntimeFailure("No upload URL provided");
  // The body is streamed with the length the file has now.
  auto measuring = measure_file(file_path);
  const std::uint64_t length = co_await std::move(measuring);

  LOG_INFO(log(), "[MediaUpload] Using Content-Type: {}", content_type);
  LOG_INFO(log(), "[MediaUpload] Presigned URL: {}...", utf8_prefix(redact_url(upload_url), 100));

  HttpRequest request;
  request.method = "PUT";
  request.url = upload_url;
  request.headers = {{"Content-Type", content_type}};
  request.body = FileBody{file_path, 0, length};
  request.timeout = SINGLE_TIMEOUT;
  request.stop = stop;

  HttpPool pool;
  auto exchange = pool.request(std::move(request));
  const HttpResponse response = co_await std::move(exchange);
  if (response.status != 200 && response.status != 201 && response.status != 204) {
    throw RuntimeFailure(
        fmt::format("Single upload failed: {} - {}", response.status, to_valid_utf8(response.body)));
  }
  if (progress_callback) progress_callback(100);
}

Task<std::vector<CompletedPart>> upload_multipart(fs::path file_path, std::uint64_t file_size,
                                                  std::vector<PartUrl> part_urls,
                                                  TransferProgress progress_callback, std::stop_token stop) {
  if (part_urls.empty()) throw RuntimeFailure("No part URLs provided for multipart upload");
  // Too few parts would store a cut-off file and still report 100.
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
  TransferProgress per_part = progress_callback;
  auto sending = upload_parts(std::move(file_path), file_size, std::move(part_urls), ASSET_PART_RULES,
                              std::move(per_part), std::move(stop));
  std::vector<SentPart> sent = co_await std::move(sending);

  std::sort(sent.begin(), sent.end(),
            [](const SentPart& a, const SentPart& b) { return a.part_number < b.part_number; });
  std::vector<CompletedPart> completed;
  completed.reserve(sent.size());
  for (auto& part : sent) completed.push_back(CompletedPart{part.part_number, std::move(part.etag)});
  if (progress_callback) progress_callback(100);
  LOG_INFO(log(), "[MediaUpload] All {} parts uploaded successfully!", completed.size());
  co_return completed;
}

}  // namespace vexmoor::uploader
