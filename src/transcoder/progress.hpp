#pragma once
// FFmpeg's human-readable statistics line ("frame=  250 fps= 30 ...
// time=00:00:10.00 ... speed=1.25x") turned into percent, rate and ETA. The
// job road reads the machine-readable progress stream instead
// (progress_stream.hpp); these helpers share its callback and ETA forms.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::transcoder {

// Receives (percent, frames per second, ETA text "MM:SS", "HH:MM:SS" or
// "--:--"). Called on the event loop; must return at once.
using ProgressCallback = std::function<void(int percent, double fps, const std::string& eta)>;

// The ETA text when no estimate can be made.
inline constexpr const char* NO_ETA = "--:--";

// One parsed statistics line; fields not found keep these defaults.
struct ProgressInfo {
  std::int64_t frame = 0;            // frames written so far
  double fps = 0.0;                  // current encoding rate
  std::string time = "00:00:00.00";  // output position as printed
  double time_seconds = 0.0;         // `time` in seconds
  std::string bitrate = "0kbits/s";  // number and unit as printed
  std::string speed = "0x";          // speed factor as printed
  std::int64_t size = 0;             // output size in bytes
};

// "HH:MM:SS.ss" in seconds; 0.0 for any other shape.
double parse_time_to_seconds(std::string_view time_str);

// "MM:SS", or "HH:MM:SS" from one hour on; "--:--" for 0 or less.
std::string format_eta(double seconds);

// The statistics in `line`; absent when it holds no "frame=".
std::optional<ProgressInfo> parse_ffmpeg_progress(std::string_view line);

// Whole percent of `total_duration` reached, 0 to 99 (100 is reported by the
// transcoders once the output exists); 0 when the total is 0 or less.
int calculate_progress_percentage(double current_time, double total_duration);

// Remaining time at `speed` ("1.25x"); "--:--" when it cannot be estimated.
std::string calculate_eta(double current_time, double total_duration, std::string_view speed);

// Turns statistics lines of one transcode into callback calls, one per
// change of the whole percent.
class ProgressTracker {
 public:
  // `callback` may be empty.
  ProgressTracker(double total_duration, ProgressCallback callback);

  // Takes the next line of FFmpeg's output.
  void process_line(std::string_view line);

  double total_duration() const { return total_duration_; }
  // The last percent reported; -1 before the first.
  int last_progress() const { return last_progress_; }

 private:
  double total_duration_;
  ProgressCallback callback_;
  int last_progress_ = -1;
};

}  // namespace vexmoor::transcoder
