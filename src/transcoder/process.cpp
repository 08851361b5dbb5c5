// run_process: one child, its two output streams and its end, each followed
// by its own task on the loop, plus an optional deadline.
#include "transcoder/process.hpp"

#include <exception>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/write.hpp>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "platform/child_process.hpp"
#include "platform/system.hpp"
#include "transcoder/line_splitter.hpp"
#include "transcoder/logs.hpp"

namespace vexmoor::transcoder {
namespace {

namespace sys = boost::system;
using platform::ChildProcess;
using platform::LoopFlag;

constexpr std::size_t READ_CHUNK = 64 * 1024;
// How long the outputs may stay open once a timed-out child is gone (held
// by something that left its process group) before reading stops.
constexpr std::chrono::seconds STREAM_GRACE{2};

// Whether a loop still lets children start; lives and dies with its io_context.
class ProcessGate : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ProcessGate(asio::execution_context& context) : service(context) {}
  bool refusing = false;

 private:
  void shutdown() override {}
};

using LineCallback = std::function<void(std::string_view)>;

// State shared by the tasks of one run.
struct Run {
  Run(asio::io_context& io, std::shared_ptr<ChildProcess> started)
      : child(std::move(started)), streams_done(io.get_executor()), deadline(io) {}

  // The first failure of a line callback wins; the child is not needed any
  // more, so it is killed and the failure is raised once it is reaped.
  void fail(std::exception_ptr error) {
    if (!failure) failure = std::move(error);
    child->kill();
  }

  void stream_ended() {
    if (--open_streams == 0) streams_done.set();
  }

  std::shared_ptr<ChildProcess> child;
  ProcessResult result;
  int open_streams = 2;
  LoopFlag streams_done;
  asio::steady_timer deadline;
  std::exception_ptr failure;
};

// Reads one output to its end, keeping the bytes and handing out lines.
Task<void> read_stream(std::shared_ptr<Run> run, platform::OutputPipe& pipe, std::string* kept,
                       LineCallback on_line, bool lines_end_at_cr) {
  LineSplitter splitter(
      [&](std::string_view line) {
        if (on_line && !run->failure) on_line(line);
      },
      lines_end_at_cr);
  const auto deliver = [&](auto&& step) {
    try {
      step();
    } catch (...) {
      run->fail(std::current_exception());
    }
  };
  std::vector<char> buffer(READ_CHUNK);
  for (;;) {
    sys::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    const std::string_view chunk(buffer.data(), n);
    if (kept) kept->append(chunk);
    deliver([&] { splitter.feed(chunk); });
    if (ec) break;  // end of stream, or reading stopped
  }
  deliver([&] { splitter.finish(); });
  sys::error_code ignored;
  pipe.close(ignored);
}

class PipeInput final : public ChildInput {
 public:
  explicit PipeInput(platform::InputPipe& pipe) : pipe_(pipe) {}
  Task<bool> write(asio::const_buffer bytes) override {
    sys::error_code ec;
    co_await asio::async_write(pipe_, bytes, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

 private:
  platform::InputPipe& pipe_;
};

// Runs the feeder, then closes the input so the child sees its end.
Task<void> feed_input(std::shared_ptr<Run> run, std::function<Task<void>(ChildInput&)> feed) {
  // A child that stops reading must fail the write, not end the service.
  platform::ignore_broken_pipes_on_this_thread();
  PipeInput input(run->child->stdin_pipe());
  std::exception_ptr failure;
  try {
    co_await feed(input);
  } catch (...) {
    failure = std::current_exception();
  }
  sys::error_code ignored;
  run->child->stdin_pipe().close(ignored);
  if (failure) std::rethrow_exception(failure);
}

// Kills the child when the run outlives `timeout`.
Task<void> watch_deadline(std::shared_ptr<Run> run, std::chrono::milliseconds timeout) {
  sys::error_code ec;
  run->deadline.expires_after(timeout);
  co_await run->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || run->streams_done.is_set()) co_return;

  run->result.timed_out = true;
  LOG_WARNING(process_log(), "{} (pid {}) ran longer than {} ms, killing it", run->child->program(),
              run->child->pid(), timeout.count());
  run->child->kill();
  co_await run->child->wait_reaped();
  if (run->streams_done.is_set()) co_return;

  run->deadline.expires_after(STREAM_GRACE);
  co_await run->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || run->streams_done.is_set()) co_return;
  LOG_WARNING(process_log(), "Output of {} still open after it ended; no longer reading it",
              run->child->program());
  run->child->close_pipes();
}

}  // namespace

void refuse_new_processes(asio::io_context& io) {
  asio::use_service<ProcessGate>(io).refusing = true;
}

Task<ProcessResult> run_process(asio::io_context& io, ProcessOptions options) {
  if (asio::use_service<ProcessGate>(io).refusing) {
    const std::string program = options.argv.empty() ? "" : options.argv.front();
    throw ProcessesRefused("Not starting " + program + ": the service is stopping");
  }
  // Quiet mode is read at each start, so a change reaches the next child.
  // A child with a deadline keeps the normal priority: beside the user's
  // busy programs a lowered one could miss it, and the check fail for it.
  const bool lowered = config::get_settings().quiet() && !options.timeout;
  const auto priority = lowered ? platform::ChildPriority::Background : platform::ChildPriority::Normal;
  const bool feeding = static_cast<bool>(options.feed_stdin);
  auto run = std::make_shared<Run>(io, ChildProcess::spawn(io, options.argv, priority, feeding));
  if (feeding) ++run->open_streams;
  const auto reader_done = [run](std::exception_ptr error) {
    if (error) run->fail(error);
    run->stream_ended();
  };
  asio::co_spawn(
      io,
      read_stream(run, run->child->stdout_pipe(), options.keep_stdout ? &run->result.stdout_text : nullptr,
                  std::move(options.on_stdout_line), true),
      reader_done);
  asio::co_spawn(
      io,
      read_stream(run, run->child->stderr_pipe(), options.keep_stderr ? &run->result.stderr_text : nullptr,
                  std::move(options.on_stderr_line), options.stderr_lines_end_at_cr),
      reader_done);
  if (feeding) asio::co_spawn(io, feed_input(run, std::move(options.feed_stdin)), reader_done);
  if (options.timeout) asio::co_spawn(io, watch_deadline(run, *options.timeout), asio::detached);

  co_await run->child->reap();
  co_await run->streams_done.wait();
  run->deadline.cancel();

  if (run->failure) std::rethrow_exception(run->failure);
  const auto exit_code = run->child->exit_code();
  if (!exit_code) throw RuntimeFailure(fmt::format("The exit status of {} was lost", run->child->program()));
  run->result.exit_code = *exit_code;
  co_return std::move(run->result);
}

Task<void> stop_all_processes(asio::io_context& io, std::chrono::milliseconds grace) {
  return platform::stop_all_children(io, grace);
}

std::size_t running_process_count() {
  return platform::running_child_count();
}

}  // namespace vexmoor::transcoder
