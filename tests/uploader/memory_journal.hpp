#pragma once
// An upload journal that keeps the steps in memory the way a job's progress
// store does, so that a test can run a second attempt from what the first
// one achieved.
#include <algorithm>

#include "uploader/upload_state.hpp"

namespace vexmoor::uploader::test {

class MemoryJournal final : public UploadJournal {
 public:
  void initiated(const Json& task_id, AssetCategory category, const AssetState& asset) override {
    if (!task_id.is_null()) state.task_id = task_id;
    AssetState kept = asset;
    kept.accepted.clear();
    kept.confirmed = false;
    state.assets[category] = kept;
  }
  void part_accepted(AssetCategory category, const CompletedPart& part) override {
    auto& accepted = state.assets[category].accepted;
    std::erase_if(accepted, [&](const CompletedPart& kept) { return kept.part_number == part.part_number; });
    accepted.push_back(part);
    std::sort(accepted.begin(), accepted.end(),
              [](const CompletedPart& a, const CompletedPart& b) { return a.part_number < b.part_number; });
  }
  void confirmed(AssetCategory category, const Json& s3_key) override {
    state.assets[category].confirmed = true;
    state.assets[category].s3_key = s3_key;
  }
  void task_forgotten() override {
    state = UploadState{};
    ++forgotten;
  }

  UploadState state;
  int forgotten = 0;
};

}  // namespace vexmoor::uploader::test
