/*
 * Turns job statuses and stages into their texts and back through two arrays indexed by enum
 * value. Going to text is a plain index; coming from text is a linear search in which the position
 * of the hit is the value. The text constructors throw on an unknown word while from_text returns
 * nothing, and the stream, concatenation and JSON functions go through text().
 */
#include "jobqueue/job_vocabulary.hpp"

#include <array>
#include <stdexcept>

namespace vexmoor::jobqueue {
namespace {

// Each word's text, in the order of its enum.
constexpr std::array<std::string_view, 6> STATUS_TEXTS = {status::QUEUED,    status::TRANSCODING,
                                                          status::UPLOADING, status::COMPLETE,
                                                          status::ERROR,     status::CANCELLED};
// Must follow JobStage::Value entry by entry: a swapped pair would silently give one stage the
// text of another, and a value beyond the array would make text() read past its end.
constexpr std::array<std::string_view, 7> STAGE_TEXTS = {stage::QUEUED,
                                                         stage::TRANSCODING,
                                                         stage::UPLOADING_ORIGINAL,
                                                         stage::UPLOADING_RAW,
                                                         stage::GENERATING_THUMBNAIL,
                                                         stage::UPLOADING_THUMBNAIL,
                                                         stage::UPLOADING_TRANSCODED};

// The match is exact, case included. For example, "complete" is found at index 3 of STATUS_TEXTS,
// which is JobStatus::Complete.
template <class Value, std::size_t N>
std::optional<Value> value_of(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Value>(i);
  }
  return std::nullopt;
}

// `what` only fills in the message, as in "Unknown job status: 'done'".
template <class Value, std::size_t N>
Value known_value(const std::array<std::string_view, N>& texts, std::string_view text, const char* what) {
  if (const auto value = value_of<Value>(texts, text)) return *value;
  throw std::invalid_argument("Unknown job " + std::string(what) + ": '" + std::string(text) + "'");
}

}  // namespace

JobStatus::JobStatus(std::string_view text) : value_(known_value<Value>(STATUS_TEXTS, text, "status")) {}

std::optional<JobStatus> JobStatus::from_text(std::string_view text) {
  const auto value = value_of<Value>(STATUS_TEXTS, text);
  return value ? std::optional<JobStatus>(*value) : std::nullopt;
}

std::string_view JobStatus::text() const noexcept {
  return STATUS_TEXTS[value_];
}

JobStage::JobStage(std::string_view text) : value_(known_value<Value>(STAGE_TEXTS, text, "stage")) {}

std::optional<JobStage> JobStage::from_text(std::string_view text) {
  const auto value = value_of<Value>(STAGE_TEXTS, text);
  return value ? std::optional<JobStage>(*value) : std::nullopt;
}

std::string_view JobStage::text() const noexcept {
  return STAGE_TEXTS[value_];
}

std::ostream& operator<<(std::ostream& out, JobStatus status) {
  return out << status.text();
}

std::ostream& operator<<(std::ostream& out, JobStage stage) {
  return out << stage.text();
}

// `text` is the operator's own copy, so appending leaves the caller's string as it was.
std::string operator+(std::string text, JobStatus status) {
  return text.append(status.text());
}

void to_json(nlohmann::ordered_json& json, JobStatus status) {
  json = std::string(status.text());
}

void to_json(nlohmann::ordered_json& json, JobStage stage) {
  json = std::string(stage.text());
}

}  // namespace vexmoor::jobqueue
