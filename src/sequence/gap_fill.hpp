#pragma once
// The working folder of one sequence transcode, and the frame links that let
// FFmpeg's frame-pattern input read what it cannot read from the frames' own
// names: FFmpeg stops at the first missing number (and still exits 0), so
// each missing number of the range points at the last frame before it, the
// usual hold of review tools; and numbers beyond its 32-bit -start_number
// are renumbered from 0. Blocking file-system work: run it off the loop.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sequence/sequence_info.hpp"

namespace vexmoor::sequence {

// FFmpeg's image-sequence input takes start numbers up to this.
inline constexpr std::int64_t MAX_START_NUMBER = 2147483647;

// Frames of [start, min(end, last)]: distinct numbers present, and numbers
// missing between them.
struct RangeCount {
  std::int64_t present = 0;
  std::int64_t missing = 0;
};
RangeCount count_range(const SequenceInfo& sequence, std::int64_t start, std::int64_t end);

// True when the range can only be read through links: numbers missing
// while at least one frame is present, or numbers FFmpeg cannot count to.
bool needs_frame_links(const SequenceInfo& sequence, std::int64_t start, std::int64_t end);

// The frame each movie frame of [start, min(end, last)] shows: a missing
// number shows the last frame before it (the first present frame when the
// range starts in a gap). Empty when no frame of the range is present.
// Without a frame list (a sequence made by hand) the pattern names them.
std::vector<Frame> movie_frames(const SequenceInfo& sequence, std::int64_t start, std::int64_t end);

// A new folder below the system's temporary folder, removed with the object.
class WorkFolder {
 public:
  static WorkFolder create();

  WorkFolder() = default;  // holds no folder
  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&& other) noexcept;  // removes the folder it held
  ~WorkFolder();

  const std::filesystem::path& path() const { return folder_; }
  bool empty() const { return folder_.empty(); }
  // Deletes the folder (also done by the destructor).
  void remove();

 private:
  explicit WorkFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

// Thrown by link_frames when `cancelled` was set.
struct LinkingCancelled : std::runtime_error {
  LinkingCancelled() : std::runtime_error("Frame linking cancelled") {}
};

struct FrameLinks {
  std::string pattern;            // FFmpeg's input ("{folder}/%d.exr")
  std::int64_t first_number = 0;  // FFmpeg's -start_number for the links
  std::int64_t held = 0;          // numbers that show a held frame
};

// Links for every number of [start, min(end, last)] in `folder` (created),
// numbered as the frames, or from 0 when the frames' numbers exceed
// MAX_START_NUMBER. Checks `cancelled` as it goes.
FrameLinks link_frames(const SequenceInfo& sequence, std::int64_t start, std::int64_t end,
                       const std::filesystem::path& folder, const std::atomic<bool>& cancelled);

}  // namespace vexmoor::sequence
