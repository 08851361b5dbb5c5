#pragma once
// The one way the service starts FFmpeg and ffprobe: an argument vector, never
// a shell. Standard output and standard error are read on the event loop, line
// by line (a line ends at "\n" or "\r"; FFmpeg's statistics line ends with
// "\r" only) with no limit on a line's length. A time-out kills the child.
// Children never inherit the service's descriptors (the listening socket
// included) and are always reaped. Each child leads its own process group:
// time-outs and stops signal the group, so whatever the child started itself
// ends with it. Loop thread only.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "common/asio.hpp"

namespace vexmoor::transcoder {

// The child's standard input as its feeder sees it.
class ChildInput {
 public:
  virtual ~ChildInput() = default;
  // Writes all of `bytes`; false once the child no longer reads its input
  // (it ended, or closed it), which is not a failure of the feeder.
  virtual Task<bool> write(asio::const_buffer bytes) = 0;
};

struct ProcessOptions {
  // argv[0] is the program: a path, or a name looked up on PATH.
  std::vector<std::string> argv;
  // Kill the child (SIGKILL) when it runs longer; no limit when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // Called for each complete line as it arrives (without its line end), on
  // the event loop. The line is also kept in the result unless the matching
  // keep_* flag is false (FFmpeg's progress stream need not be kept).
  std::function<void(std::string_view)> on_stdout_line;
  std::function<void(std::string_view)> on_stderr_line;
  bool keep_stdout = true;
  bool keep_stderr = true;
  // When false, standard-error lines end at "\n" only, so FFmpeg's
  // statistics updates stay one (growing) line.
  bool stderr_lines_end_at_cr = true;
  // Writes the child's standard input (the null device without it); the
  // input is closed when it returns. A failure it throws kills the child
  // and is rethrown once the child is reaped, like a line callback's.
  std::function<Task<void>(ChildInput&)> feed_stdin;
};

struct ProcessResult {
  // The exit status, or minus the signal number for a child ended by a signal.
  int exit_code = 0;
  bool timed_out = false;
  std::string stdout_text;  // as received, line ends included
  std::string stderr_text;
};

// Starts the child and waits (without blocking the loop) until it has ended
// and both streams are drained. Throws FileNotFoundFailure when the program
// cannot be started (missing, not executable), with the system's reason. An
// exception thrown by a line callback kills the child and is rethrown once it
// is reaped. With a time-out the result says timed_out and exit_code is -9.
// The child runs at the lowest priority while the settings ask for quiet mode,
// unless it has a time-out: the checks with a deadline (verification,
// encoder listing, test encodes) run at normal priority whatever the setting.
Task<ProcessResult> run_process(asio::io_context& io, ProcessOptions options);

// Thrown by run_process once new children are refused. Not a RuntimeFailure:
// callers that retry or fall back on failures must let it pass.
struct ProcessesRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// From now on every run_process on `io` throws ProcessesRefused, so that a
// service that is stopping starts no further attempt, detection or probe.
void refuse_new_processes(asio::io_context& io);

// Asks every running child to stop (SIGTERM), kills those still running after
// `grace` (SIGKILL) and waits until all are reaped. Used at shut-down so no
// FFmpeg is left writing files. The runs of those children must belong to
// `io`, and `io` must keep running: their own tasks do the reaping. Their
// run_process calls then return normally with the signal as exit status.
Task<void> stop_all_processes(asio::io_context& io, std::chrono::milliseconds grace);

// Number of children currently running (for tests and diagnostics).
std::size_t running_process_count();

}  // namespace vexmoor::transcoder
