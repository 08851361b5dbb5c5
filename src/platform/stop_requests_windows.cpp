// Stop requests on Windows come from the console: Ctrl-C and Ctrl-Break, and
// the console's close, log-off and shut-down, after which the system ends
// the process as soon as the handler returns. The handler runs on a thread
// of its own: it posts the request to the loop and, for those last three,
// waits until the service has stopped.
#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/stop_requests.hpp"

namespace vexmoor::platform {
namespace {

struct Listener {
  Listener(asio::io_context& loop, std::function<void(const std::string&)> handler)
      : io(loop), on_request(std::move(handler)) {}
  asio::io_context& io;
  std::function<void(const std::string&)> on_request;
  bool requested = false;
  bool ended = false;
  std::mutex mutex;
  std::condition_variable ended_changed;
};

std::mutex listener_mutex;
std::shared_ptr<Listener> listener;

// The system ends the process about 5 s after a close event anyway.
constexpr std::chrono::seconds STOP_WAIT{10};

const char* describe_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "the console's close";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    case CTRL_SHUTDOWN_EVENT:
      return "shut-down";
    default:
      return "a console event";
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  std::shared_ptr<Listener> current;
  {
    std::lock_guard lock(listener_mutex);
    current = listener;
  }
  if (!current) return FALSE;
  {
    std::lock_guard lock(current->mutex);
    if (!current->requested && !current->ended) {
      current->requested = true;
      const std::string what = describe_event(event);
      asio::post(current->io, [current, what] { current->on_request(what); });
    }
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    std::unique_lock lock(current->mutex);
    current->ended_changed.wait_for(lock, STOP_WAIT, [&] { return current->ended; });
  }
  return TRUE;
}

}  // namespace

struct StopRequests::Watch {
  std::shared_ptr<Listener> listener;
};

StopRequests::StopRequests(asio::io_context& io, std::function<void(const std::string& what)> on_request)
    : watch_(std::make_unique<Watch>()) {
  watch_->listener = std::make_shared<Listener>(io, std::move(on_request));
  {
    std::lock_guard lock(listener_mutex);
    listener = watch_->listener;
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequests::~StopRequests() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  {
    std::lock_guard lock(listener_mutex);
    if (listener == watch_->listener) listener.reset();
  }
  std::lock_guard lock(watch_->listener->mutex);
  watch_->listener->ended = true;
  watch_->listener->ended_changed.notify_all();
}

}  // namespace vexmoor::platform

#endif  // _WIN32
