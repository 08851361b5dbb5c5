#pragma once
// Sending a file's bytes straight to S3-compatible object storage through the
// presigned PUT URLs that the media service hands out: whole, to one URL, or
// in numbered 10 MiB parts, five at a time, collecting each part's ETag for
// the confirm request. Files are streamed from disk off the loop, so neither
// transfer holds a file in memory. Loop thread only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/errors.hpp"
#include "common/stop_token.hpp"

namespace vexmoor::uploader {

// Length of every part but the last, which holds the rest of the file.
inline constexpr std::uint64_t PART_SIZE = 10 * 1024 * 1024;
// Parts of one multipart transfer in flight at the same time.
inline constexpr int MAX_CONCURRENT_UPLOADS = 5;
// Attempts per part in all: the first and two repetitions.
inline constexpr int MAX_RETRIES = 3;

// Receives a whole percent, 0 to 100, synchronously on the loop; must return
// at once.
using TransferProgress = std::function<void(int percent)>;

// Receives, on the loop, how many more bytes of the file went to the network
// (a part sent again counts again); must return at once.
using SentBytes = std::function<void(std::uint64_t bytes)>;

// Storage answered a PUT with a status that is not success: "Part {n} failed:
// {status} - {body}" or "Single upload failed: {status} - {body}".
struct StorageRefusal : RuntimeFailure {
  StorageRefusal(const std::string& message, int status_code, std::string answer)
      : RuntimeFailure(message), status(status_code), body(std::move(answer)) {}
  int status;
  std::string body;
};

// One presigned part URL from the initiate answer; part numbers count from 1.
struct PartUrl {
  int part_number = 0;
  std::string url;
};

// One part that reached the storage, as the confirm request lists it.
struct CompletedPart {
  int part_number = 0;
  std::string etag;  // without enclosing double quotes; may be empty
  bool operator==(const CompletedPart&) const = default;
};

// The two roads that send parts share one scheduler (lanes, reading,
// abandoning on the first failure, the check that the URLs cover the file)
// and differ in how they try one part.
enum class PartRoad {
  // The media asset road: status 200 only, a wait of attempt x 1 s after a
  // refusal or a request error, the ETag of a JSON answer as fallback, parts
  // beyond the end of the file skipped, 600 s per request over one pool.
  asset,
  // The playlist road: 200, 201 and 204, refusals tried again at once, any
  // other failure after attempt x 1 s and the last one passed on as it is,
  // header ETag only, empty parts sent, a fresh pool per attempt without a
  // time-out, no log lines.
  playlist,
};

// One part that reached the storage, with the bytes it carried.
struct SentPart {
  int part_number = 0;
  std::string etag;
  std::uint64_t size = 0;
  // Storage's ETag was the MD5 of the bytes sent. A part whose plain-MD5
  // ETag differs from what was sent is never a SentPart: it counts as a
  // failed attempt ("Part {n} was corrupted in transit"), unless storage
  // says it encrypts with SSE-KMS or SSE-C, whose ETags are no MD5.
  bool verified = false;
};

// Parts an earlier attempt of the same transfer delivered, and who to tell
// of each part storage accepts now.
struct PartLedger {
  std::vector<CompletedPart> accepted;                    // not sent again
  std::function<void(const CompletedPart&)> on_accepted;  // on the loop; must return at once
};

// The part scheduler: parts lie in the file as it is when the transfer
// starts, measured once (a missing file fails here, before any request).
// It refuses a list that does not cover the file (every
// part number from 1 to ceil(file_size / PART_SIZE) needs a URL; RuntimeFailure
// "The part URLs do not cover the file: ..."), then sends part n of the file
// (PART_SIZE bytes from (n - 1) x PART_SIZE) to each URL the road's way,
// MAX_CONCURRENT_UPLOADS at a time, each part up to MAX_RETRIES attempts.
// Gives the sent parts in the order of `part_urls` (skipped parts left out).
// With a callback, reports min(99, share of `file_size` sent) after each
// part. The first part that fails ends the transfer with its failure once
// the parts still in flight are withdrawn. `stop` withdraws the whole
// transfer (HttpCancelled). Parts in the ledger are not sent; they count as
// sent with their earlier ETag.
Task<std::vector<SentPart>> upload_parts(std::filesystem::path file_path, std::uint64_t file_size,
                                         std::vector<PartUrl> part_urls, PartRoad road,
                                         TransferProgress progress_callback = {}, StopToken stop = {},
                                         PartLedger ledger = {}, SentBytes on_sent = {});

// The bytes of the parts in `accepted` that lie in a file of `file_size`.
std::uint64_t bytes_of_parts(const std::vector<CompletedPart>& accepted, std::uint64_t file_size);

// PUTs the whole file to `upload_url` with Content-Type `content_type` and
// its Content-Length, in a pool of its own, within 3600 s; 200, 201 and 204
// are success, and only then is 100 reported. Throws RuntimeFailure "No
// upload URL provided" for an empty URL, "Single upload failed: {status} -
// {body}" (a StorageRefusal) for another status, HttpRequestError when no
// answer came, and the file's failure when it cannot be read. No second
// attempt, unless storage proves it stored other bytes than were sent.
// `stop` withdraws the request (HttpCancelled).
Task<void> upload_single(std::filesystem::path file_path, std::uint64_t file_size, std::string upload_url,
                         std::string content_type, TransferProgress progress_callback = {},
                         StopToken stop = {}, SentBytes on_sent = {});

// PUTs part n of the file (PART_SIZE bytes from (n - 1) × PART_SIZE) to each
// part's URL, no Content-Type, MAX_CONCURRENT_UPLOADS parts at a time over one
// shared pool, each within 600 s and up to MAX_RETRIES attempts with waits of
// 1 and 2 s. A part that lies beyond the end of the file is skipped. Gives
// the completed parts in ascending part order. Progress: min(99, share of
// `file_size` sent) after each part, then exactly one 100. The first part that
// fails ends the transfer with its RuntimeFailure (or file failure); the parts
// still in flight are withdrawn first. Throws RuntimeFailure "No part URLs
// provided for multipart upload" for an empty list. `stop` withdraws the
// whole transfer (HttpCancelled). Parts in the ledger are not sent again.
Task<std::vector<CompletedPart>> upload_multipart(std::filesystem::path file_path, std::uint64_t file_size,
                                                  std::vector<PartUrl> part_urls,
                                                  TransferProgress progress_callback = {},
                                                  StopToken stop = {}, PartLedger ledger = {},
                                                  SentBytes on_sent = {});

}  // namespace vexmoor::uploader
