#pragma once
// What a job's upload has achieved so far, told step by step to a journal
// that keeps it, so that a later attempt can continue instead of sending
// every byte again: the task, and per asset its initiate answer, the parts
// storage accepted and whether the media service confirmed it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "uploader/presigned_transfer.hpp"

namespace vexmoor::uploader {

using Json = config::Json;

enum class AssetCategory { RAW, THUMBNAIL, TRANSCODED };

// "RAW", "THUMBNAIL", "TRANSCODED".
std::string_view wire_text(AssetCategory category);

struct AssetState {
  Json asset_id;               // the media service's own
  std::string strategy;        // "MULTIPART", or the single road for anything else
  std::int64_t file_size = 0;  // as announced when initiated
  std::string upload_url;      // single road
  std::vector<PartUrl> part_urls;
  std::int64_t expires_at = 0;          // Unix seconds the URLs stop working; 0 unknown
  std::vector<CompletedPart> accepted;  // parts storage took, by ascending number
  bool confirmed = false;
  Json s3_key;
};

struct UploadState {
  Json task_id;  // null until the first asset is initiated
  std::map<AssetCategory, AssetState> assets;
};

// Receives each step as soon as it has succeeded, on the loop. A journal
// that cannot keep a step logs it and carries on: the upload itself is not
// worse for it.
class UploadJournal {
 public:
  virtual ~UploadJournal() = default;
  virtual void initiated(const Json& task_id, AssetCategory category, const AssetState& asset) = 0;
  virtual void part_accepted(AssetCategory category, const CompletedPart& part) = 0;
  virtual void confirmed(AssetCategory category, const Json& s3_key) = 0;
  // The media service no longer knows the task: forget it and every asset,
  // so that a later attempt starts a new task instead of going back to it.
  virtual void task_forgotten() = 0;
};

// When the URLs of a presigned request stop working, in Unix seconds: a
// SigV4 URL's X-Amz-Date plus X-Amz-Expires, else the Expires of an older
// (SigV2-style) URL; nullopt when the URL tells neither.
std::optional<std::int64_t> presigned_expiry(const std::string& url);

// The earliest expiry of the URLs, 0 when none tells (such URLs are tried
// until storage refuses them as expired).
std::int64_t earliest_expiry(const std::vector<std::string>& urls);

}  // namespace vexmoor::uploader
