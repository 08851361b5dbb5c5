#pragma once
// FFmpeg's frame-pattern input stops at the first missing number (and still
// exits 0), so a shot with holes would be cut short. A GapFill is a
// temporary folder of links numbered like the encoded range, each missing
// number pointing at the last frame before it, the usual hold of review
// tools. Blocking file-system work: run it off the loop.
#include <cstdint>
#include <filesystem>
#include <string>

#include "sequence/sequence_info.hpp"

namespace vexmoor::sequence {

// True when numbers between `start` and min(`end`, last frame) are missing
// while at least one frame of that range exists.
bool range_has_gaps(const SequenceInfo& sequence, std::int64_t start, std::int64_t end);

class GapFill {
 public:
  // Links for every number of the range that a frame or a held frame
  // covers, in a new folder below the system's temporary folder.
  static GapFill create(const SequenceInfo& sequence, std::int64_t start, std::int64_t end);

  GapFill() = default;  // holds no folder
  GapFill(GapFill&& other) noexcept;
  GapFill& operator=(GapFill&&) = delete;
  ~GapFill();

  // FFmpeg's input pattern for the links ("{folder}/%d.exr").
  std::string pattern() const;
  // How many numbers show a held frame.
  std::int64_t held_frames() const { return held_; }
  // Deletes the folder (also done by the destructor).
  void remove();

 private:
  GapFill(std::filesystem::path folder, std::string extension, std::int64_t held)
      : folder_(std::move(folder)), extension_(std::move(extension)), held_(held) {}

  std::filesystem::path folder_;
  std::string extension_;
  std::int64_t held_ = 0;
};

}  // namespace vexmoor::sequence
