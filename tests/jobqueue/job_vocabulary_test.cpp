// The words of a job: every status and stage reads back from the text it is
// written as (rows, answers, messages), other texts are refused, and a job's
// kind comes from its settings' flag.
#include <gtest/gtest.h>

#include <stdexcept>

#include "jobqueue/job_settings.hpp"
#include "jobqueue/job_vocabulary.hpp"

namespace vexmoor::jobqueue::vocabulary_case {
namespace {

// Each word is checked three ways: value to text, text to value, and value to JSON, which must be
// a plain string. The tables are written by hand, so a newly added status or stage is not covered
// until it gets a row here.
TEST(JobVocabularyTest, EveryWordIsItsWireTextAndBack) {
  const std::pair<JobStatus, const char*> statuses[] = {
      {JobStatus::Queued, "queued"},       {JobStatus::Transcoding, "transcoding"},
      {JobStatus::Uploading, "uploading"}, {JobStatus::Complete, "complete"},
      {JobStatus::Error, "error"},         {JobStatus::Cancelled, "cancelled"}};
  for (const auto& [status, text] : statuses) {
    EXPECT_EQ(status.text(), text);
    EXPECT_EQ(JobStatus(text), status) << text;
    EXPECT_EQ(Json(status), Json(text));
  }
  const std::pair<JobStage, const char*> stages[] = {{JobStage::Queued, "queued"},
                                                     {JobStage::Transcoding, "transcoding"},
                                                     {JobStage::UploadingOriginal, "uploading_original"},
                                                     {JobStage::UploadingRaw, "uploading_raw"},
                                                     {JobStage::GeneratingThumbnail, "generating_thumbnail"},
                                                     {JobStage::UploadingThumbnail, "uploading_thumbnail"},
                                                     {JobStage::UploadingTranscoded, "uploading_transcoded"}};
  for (const auto& [stage, text] : stages) {
    EXPECT_EQ(stage.text(), text);
    EXPECT_EQ(JobStage(text), stage) << text;
    EXPECT_EQ(Json(stage), Json(text));
  }
}

TEST(JobVocabularyTest, UploadStagesAreTheJobStagesOfTheSameText) {
  using uploader::UploadStage;
  // Each upload stage is converted to a job stage and the two texts are compared, so renaming one
  // on either side alone fails here.
  for (const UploadStage stage : {UploadStage::UploadingRaw, UploadStage::GeneratingThumbnail,
                                  UploadStage::UploadingThumbnail, UploadStage::UploadingTranscoded}) {
    EXPECT_EQ(JobStage(stage).text(), uploader::stage_text(stage));
  }
}

TEST(JobVocabularyTest, OtherTextsAreRefused) {
  // Matching is exact: "Queued" differs from a valid word only in case, and "uploading_original "
  // only by a trailing space. The lookup reports a miss as an empty optional, whereas constructing
  // from the same text throws.
  for (const char* text : {"", "done", "Queued", "uploading_original "}) {
    EXPECT_FALSE(JobStatus::from_text(text).has_value()) << text;
    EXPECT_FALSE(JobStage::from_text(text).has_value()) << text;
    EXPECT_THROW(JobStatus{std::string_view(text)}, std::invalid_argument) << text;
  }
}

TEST(JobVocabularyTest, OnlyTheFlagSetToTrueMakesAnImageSequenceJob) {
  // Only the JSON boolean true counts, so the string "yes" still means a video. Missing settings
  // and settings that are an array rather than an object must also give a video instead of an
  // error.
  const std::pair<std::optional<Json>, JobKind> cases[] = {
      {std::nullopt, JobKind::Video},
      {Json::object(), JobKind::Video},
      {Json{{"_is_image_sequence", true}}, JobKind::ImageSequence},
      {Json{{"_is_image_sequence", false}}, JobKind::Video},
      {Json{{"_is_image_sequence", "yes"}}, JobKind::Video},
      {Json::array({true}), JobKind::Video},
  };
  for (const auto& [settings, kind] : cases) {
    EXPECT_EQ(kind_of(settings), kind) << (settings ? settings->dump() : "none");
  }
}

}  // namespace
}  // namespace vexmoor::jobqueue::vocabulary_case
