#pragma once
// The stages a job's upload goes through, in their order, and the text each
// has in progress reports: the job's stage on the wire while it is in that
// stage (jobqueue/job_vocabulary builds on these).
#include <cstdint>

namespace vexmoor::uploader {

enum class UploadStage : std::uint8_t {
  UploadingRaw,
  GeneratingThumbnail,
  UploadingThumbnail,
  UploadingTranscoded
};

// "uploading_raw", "generating_thumbnail", "uploading_thumbnail", "uploading_transcoded".
constexpr const char* stage_text(UploadStage stage) {
  switch (stage) {
    case UploadStage::UploadingRaw:
      return "uploading_raw";
    case UploadStage::GeneratingThumbnail:
      return "generating_thumbnail";
    case UploadStage::UploadingThumbnail:
      return "uploading_thumbnail";
    case UploadStage::UploadingTranscoded:
      return "uploading_transcoded";
  }
  return "uploading_raw";
}

}  // namespace vexmoor::uploader
