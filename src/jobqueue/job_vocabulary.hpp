#pragma once
// The words of a job: its status and its stage, each one of a closed set of
// values that knows its text (the same on the wire, in the store and in the
// log), and its kind. Texts convert to words where jobs are read (rows,
// requests, older callers); a text outside the set is refused.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "uploader/upload_stage.hpp"

namespace vexmoor::jobqueue {

// The texts, for those that list them (the API's documents).
namespace status {
inline constexpr const char* QUEUED = "queued";
inline constexpr const char* TRANSCODING = "transcoding";
inline constexpr const char* UPLOADING = "uploading";
inline constexpr const char* COMPLETE = "complete";
inline constexpr const char* ERROR = "error";
inline constexpr const char* CANCELLED = "cancelled";
}  // namespace status

namespace stage {
inline constexpr const char* QUEUED = "queued";
inline constexpr const char* TRANSCODING = "transcoding";
inline constexpr const char* UPLOADING_ORIGINAL = "uploading_original";
inline constexpr const char* UPLOADING_RAW = uploader::stage_text(uploader::UploadStage::UploadingRaw);
inline constexpr const char* GENERATING_THUMBNAIL =
    uploader::stage_text(uploader::UploadStage::GeneratingThumbnail);
inline constexpr const char* UPLOADING_THUMBNAIL =
    uploader::stage_text(uploader::UploadStage::UploadingThumbnail);
inline constexpr const char* UPLOADING_TRANSCODED =
    uploader::stage_text(uploader::UploadStage::UploadingTranscoded);
}  // namespace stage

class JobStatus {
 public:
  enum Value : std::uint8_t { Queued, Transcoding, Uploading, Complete, Error, Cancelled };
  static constexpr Value VALUES[] = {Queued, Transcoding, Uploading, Complete, Error, Cancelled};

  constexpr JobStatus(Value value = Queued) noexcept : value_(value) {}
  // From its text; any other text throws std::invalid_argument.
  JobStatus(std::string_view text);
  JobStatus(const char* text) : JobStatus(std::string_view(text)) {}
  JobStatus(const std::string& text) : JobStatus(std::string_view(text)) {}
  // Nothing for a text outside the set.
  static std::optional<JobStatus> from_text(std::string_view text);

  constexpr Value value() const noexcept { return value_; }
  std::string_view text() const noexcept;
  // Complete, cancelled or error: the worker is done with the job.
  constexpr bool finished() const noexcept {
    return value_ == Complete || value_ == Cancelled || value_ == Error;
  }

  friend constexpr bool operator==(JobStatus, JobStatus) = default;
  template <class Text>
  requires std::is_convertible_v<const Text&, std::string_view>
  friend bool operator==(JobStatus status, const Text& text) {
    return status.text() == std::string_view(text);
  }

 private:
  Value value_;
};

class JobStage {
 public:
  enum Value : std::uint8_t {
    Queued,
    Transcoding,
    UploadingOriginal,
    UploadingRaw,
    GeneratingThumbnail,
    UploadingThumbnail,
    UploadingTranscoded
  };

  constexpr JobStage(Value value = Queued) noexcept : value_(value) {}
  // The stage a job is in while its upload is in that stage.
  constexpr JobStage(uploader::UploadStage stage) noexcept : value_(of_upload(stage)) {}
  // From its text; any other text throws std::invalid_argument.
  JobStage(std::string_view text);
  JobStage(const char* text) : JobStage(std::string_view(text)) {}
  JobStage(const std::string& text) : JobStage(std::string_view(text)) {}
  static std::optional<JobStage> from_text(std::string_view text);

  constexpr Value value() const noexcept { return value_; }
  std::string_view text() const noexcept;

  friend constexpr bool operator==(JobStage, JobStage) = default;
  template <class Text>
  requires std::is_convertible_v<const Text&, std::string_view>
  friend bool operator==(JobStage stage, const Text& text) { return stage.text() == std::string_view(text); }

 private:
  static constexpr Value of_upload(uploader::UploadStage stage) {
    switch (stage) {
      case uploader::UploadStage::UploadingRaw:
        return UploadingRaw;
      case uploader::UploadStage::GeneratingThumbnail:
        return GeneratingThumbnail;
      case uploader::UploadStage::UploadingThumbnail:
        return UploadingThumbnail;
      case uploader::UploadStage::UploadingTranscoded:
        return UploadingTranscoded;
    }
    return UploadingRaw;
  }

  Value value_;
};

// What a job's input is, read once from its settings when the job is
// created or loaded.
enum class JobKind : std::uint8_t { Video, ImageSequence };

// The text, for messages and test output.
std::ostream& operator<<(std::ostream& out, JobStatus status);
std::ostream& operator<<(std::ostream& out, JobStage stage);
std::string operator+(std::string text, JobStatus status);

// Words are their texts in JSON.
void to_json(nlohmann::ordered_json& json, JobStatus status);
void to_json(nlohmann::ordered_json& json, JobStage stage);

}  // namespace vexmoor::jobqueue
