/*
 * Runs one FFmpeg process and settles what becomes of its output file. The output is watched
 * before the start, stdout lines feed the progress reader, and stderr lines are cleaned and
 * gathered in a shared record that the check reads once the process has ended. A throw from the
 * run or the check leads to the clean-up and is then passed on; otherwise a final 100 % is
 * reported.
 */
#include "transcoder/movie_run.hpp"

#include <exception>
#include <memory>
#include <optional>

#include "common/working_files.hpp"
#include "platform/system.hpp"
#include "transcoder/progress_stream.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::transcoder {
namespace {

// Only the tag goes and the text on both sides stays: "a [error] b" gives "a b".
std::optional<std::string> error_line(const std::string& line) {
  for (const std::string_view tag : {"[error] ", "[fatal] "}) {
    const std::size_t at = line.find(tag);
    if (at != std::string::npos) return line.substr(0, at) + line.substr(at + tag.size());
  }
  return std::nullopt;
}

void keep_last(std::deque<std::string>& lines, std::string line, std::size_t limit) {
  lines.push_back(std::move(line));
  if (lines.size() > limit) lines.pop_front();
}

// Moves argv and feed_stdin out of `run`, so it serves one start; output_path stays for the check.
ProcessOptions process_options(MovieRun& run, std::shared_ptr<MovieRunLines> lines) {
  ProcessOptions options;
  options.argv = std::move(run.argv);
  options.on_stdout_line = make_progress_stream_reader(run.expected_duration, run.progress);
  options.keep_stdout = false;
  options.on_stderr_line = [lines, limit = run.tail_lines,
                            notable = run.on_notable_line](std::string_view raw) {
    // Failures quote these lines: no heap addresses ("[dpx @ 0x55b0...]").
    std::string line = without_heap_addresses(trim(decode_utf8_lossy(raw)));
    const std::string lower = to_lower_ascii(line);
    if (notable && (contains(lower, "error") || contains(lower, "warning"))) notable(line);
    // Must come before the next call, which moves `line` away.
    if (auto error = error_line(line)) keep_last(lines->errors, std::move(*error), limit);
    keep_last(lines->tail, std::move(line), limit);
  };
  options.keep_stderr = false;
  options.stderr_lines_end_at_cr = false;
  options.feed_stdin = std::move(run.feed_stdin);
  return options;
}

}  // namespace

Task<void> run_ffmpeg_to_movie(asio::io_context& io, MovieRun run, MovieRunCheck check) {
  // Taken before FFmpeg starts, so that an older movie can be told from one this run wrote.
  const OutputWatch output(platform::path_from_utf8(run.output_path));
  auto lines = std::make_shared<MovieRunLines>();
  const ProgressCallback progress = run.progress;
  std::exception_ptr failure;
  try {
    const ProcessResult result = co_await run_process(io, process_options(run, lines));
    co_await check(result, *lines, run.output_path);
  } catch (...) {
    // Kept for later because a coroutine cannot co_await inside a catch block, and the removal has
    // to be awaited.
    failure = std::current_exception();
  }
  if (failure) {
    co_await remove_failed_output(output);
    std::rethrow_exception(failure);
  }
  if (progress) progress(100, 0.0, "00:00");
}

}  // namespace vexmoor::transcoder
