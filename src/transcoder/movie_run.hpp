#pragma once
// One FFmpeg run that writes a movie, as the video and the image-sequence
// roads both run it: progress from FFmpeg's -progress output, the last lines
// of its stderr kept for the failure's text, the caller's checks once it
// ended, and no partial movie left behind when the run or a check fails.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "transcoder/process.hpp"
#include "transcoder/progress.hpp"

namespace vexmoor::transcoder {

// What FFmpeg wrote to stderr, cleaned (UTF-8, trimmed, no heap addresses).
struct MovieRunLines {
  std::deque<std::string> tail;    // the last lines
  std::deque<std::string> errors;  // the last "[error]"/"[fatal]" lines, the tag taken out
};

struct MovieRun {
  std::vector<std::string> argv;
  std::string output_path;
  double expected_duration = 0;  // seconds, for the progress reports
  ProgressCallback progress;
  std::size_t tail_lines = 50;
  // Called with each line that mentions an error or a warning, as it comes.
  std::function<void(const std::string&)> on_notable_line;
  std::function<Task<void>(ChildInput&)> feed_stdin;  // optional
};

// Runs after FFmpeg ended; throws to fail the run (exit code 0 is not proof
// of a movie).
using MovieRunCheck =
    std::function<Task<void>(const ProcessResult&, const MovieRunLines&, const std::string& output_path)>;

// Runs `run`, then `check`; on any failure removes the movie the run wrote
// (an older movie it never opened stays) and rethrows. Reports 100 % at the end.
Task<void> run_ffmpeg_to_movie(asio::io_context& io, MovieRun run, MovieRunCheck check);

}  // namespace vexmoor::transcoder
