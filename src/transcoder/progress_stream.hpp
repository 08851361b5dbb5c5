#pragma once
// Reader of FFmpeg's machine-readable progress stream ("-progress pipe:1
// -stats_period 0.5"): blocks of key=value lines on standard output, each
// ending with "progress=continue" or "progress=end". It is the one progress
// source of a transcode and runs on the runner's standard-output lines.
#include <functional>
#include <string>
#include <string_view>

#include "transcoder/progress.hpp"

namespace vexmoor::transcoder {

// State of one child's stream; reports each change of the whole percent.
class ProgressStreamReader {
 public:
  // `duration`: the expected output length in seconds (no report when 0 or
  // less). `callback` may be empty.
  ProgressStreamReader(double duration, ProgressCallback callback);

  // Takes one line of the stream; malformed lines are ignored.
  void process_line(std::string_view line);

  double current_time() const { return current_time_; }
  int last_percent() const { return last_percent_; }

 private:
  std::string eta() const;

  double duration_;
  ProgressCallback callback_;
  double current_time_ = 0.0;
  double fps_ = 0.0;
  std::string speed_ = "0x";
  int last_percent_ = -1;
};

// A line handler for ProcessOptions::on_stdout_line that feeds one reader
// (shared by copies of the handler). The runner reads the pipe in chunks and
// lets the loop run between them, so other tasks go on between blocks.
std::function<void(std::string_view)> make_progress_stream_reader(double duration, ProgressCallback callback);

}  // namespace vexmoor::transcoder
