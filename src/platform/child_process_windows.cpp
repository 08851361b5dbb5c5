// Children on Windows: CreateProcessW with a command line quoted by the C
// runtime's rules, the outputs on overlapped named pipes, and a job object
// per child that ends the child and whatever it started when it is killed or
// when the service goes (kill on close).
#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "platform/child_process.hpp"
#include "platform/logs.hpp"
#include "platform/process_arguments.hpp"
#include "platform/windows_text.hpp"

namespace vexmoor::platform {
namespace {

namespace sys = boost::system;

std::string last_error_text() {
  return windows::error_text(::GetLastError());
}

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// One end for the service (overlapped, kept) and one for the child
// (inheritable, handed over).
struct Pipe {
  UniqueHandle service_end;
  UniqueHandle child_end;
};

// Anonymous pipes cannot be used overlapped; a named pipe of a unique name,
// open to this process only, can. The child writes its outputs and reads its
// input; the input gets a large buffer, since frames go through it.
Pipe make_pipe(bool child_reads) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name =
      windows::widen(fmt::format(R"(\\.\pipe\vexmoor-{}-{})", ::GetCurrentProcessId(), counter.fetch_add(1)));
  const DWORD access = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  const DWORD out_buffer = child_reads ? 1 << 20 : 0;
  const DWORD in_buffer = child_reads ? 0 : 64 * 1024;
  Pipe pipe;
  pipe.service_end = UniqueHandle(
      ::CreateNamedPipeW(name.c_str(), access | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                         out_buffer, in_buffer, 0, nullptr));
  if (!pipe.service_end.get()) throw RuntimeFailure("Cannot create a pipe: " + last_error_text());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.child_end = UniqueHandle(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0,
                                              &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.child_end.get()) throw RuntimeFailure("Cannot create a pipe: " + last_error_text());
  return pipe;
}

UniqueHandle open_null_input() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_input.get()) throw RuntimeFailure("Cannot open NUL: " + last_error_text());
  return null_input;
}

// A job whose processes all end when its last handle closes.
UniqueHandle make_kill_on_close_job() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.get()) throw RuntimeFailure("Cannot create a job object: " + last_error_text());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    throw RuntimeFailure("Cannot set up a job object: " + last_error_text());
  return job;
}

// Only the three standard handles reach the child, whatever else the
// service holds open as inheritable.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size))
      throw RuntimeFailure("Cannot prepare a child process: " + last_error_text());
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      throw RuntimeFailure("Cannot prepare a child process: " + last_error_text());
  }
  ~InheritedHandles() {
    if (initialised_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialised_ = false;
};

bool is_not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_EXE_FORMAT ||
         error == ERROR_ACCESS_DENIED || error == ERROR_DIRECTORY || error == ERROR_INVALID_NAME;
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(asio::io_context& io, const std::vector<std::string>& argv,
                                                  ChildPriority priority, bool with_input) {
  if (argv.empty() || argv.front().empty())
    throw FileNotFoundFailure("Cannot start a child process: no program given");
  const std::string& program = argv.front();

  Pipe out = make_pipe(false);
  Pipe err = make_pipe(false);
  Pipe in;
  if (with_input) {
    in = make_pipe(true);
  } else {
    in.child_end = open_null_input();
  }
  UniqueHandle job = make_kill_on_close_job();
  const InheritedHandles inherited({in.child_end.get(), out.child_end.get(), err.child_end.get()});

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.child_end.get();
  startup.StartupInfo.hStdOutput = out.child_end.get();
  startup.StartupInfo.hStdError = err.child_end.get();
  startup.lpAttributeList = inherited.get();

  std::wstring command_line = windows::widen(windows_command_line(argv));
  PROCESS_INFORMATION started{};
  // Suspended until it is in its job, so nothing it starts escapes the job.
  const DWORD flags =
      CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &started)) {
    const DWORD error = ::GetLastError();
    const std::string reason = windows::error_text(error);
    if (is_not_found(error)) throw FileNotFoundFailure(fmt::format("Cannot start {}: {}", program, reason));
    throw RuntimeFailure(fmt::format("Cannot start {}: {}", program, reason));
  }
  UniqueHandle process(started.hProcess);
  UniqueHandle thread(started.hThread);
  // Set before it runs: the idle class lowers the child's CPU priority and,
  // with it, that of its disk reads and writes. Not a reason to fail.
  if (priority == ChildPriority::Background && !::SetPriorityClass(process.get(), IDLE_PRIORITY_CLASS))
    LOG_WARNING(process_log(), "Cannot lower the priority of {}: {}", program, last_error_text());
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const std::string reason = last_error_text();
    ::TerminateProcess(process.get(), 1);
    throw RuntimeFailure(fmt::format("Cannot start {}: {}", program, reason));
  }
  ::ResumeThread(thread.get());
  out.child_end.reset();
  err.child_end.reset();
  in.child_end.reset();

  // From here the destructor ends the job if anything fails.
  std::shared_ptr<ChildProcess> child(new ChildProcess(io, started.dwProcessId, program));
  child->job_ = job.release();
  child->exit_watch_.assign(process.release());
  child->stdout_pipe_.assign(out.service_end.release());
  child->stderr_pipe_.assign(err.service_end.release());
  if (with_input) child->stdin_pipe_.assign(in.service_end.release());

  add_to_registry(child);
  LOG_DEBUG(process_log(), "Started {} (pid {})", program, started.dwProcessId);
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    end_job();
    try_collect(true);
  }
  // Whatever the child started and left running ends with the job.
  if (job_ != nullptr) ::CloseHandle(static_cast<HANDLE>(job_));
}

void ChildProcess::terminate() {
  end_job();
}

void ChildProcess::kill() {
  end_job();
}

void ChildProcess::end_job() {
  if (!reaped_ && job_ != nullptr) ::TerminateJobObject(static_cast<HANDLE>(job_), 1);
}

bool ChildProcess::try_collect(bool block) {
  const HANDLE process = exit_watch_.native_handle();
  if (process == nullptr || process == INVALID_HANDLE_VALUE) return false;
  const DWORD waited = ::WaitForSingleObject(process, block ? INFINITE : 0);
  if (waited == WAIT_TIMEOUT) return false;
  DWORD code = 0;
  if (waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code)) {
    exit_code_ = static_cast<int>(code);
  } else {
    LOG_ERROR(process_log(), "Lost the exit status of {} (pid {}): {}", program_, pid_, last_error_text());
  }
  mark_reaped();
  return true;
}

Task<void> ChildProcess::reap() {
  while (!try_collect(false)) {
    sys::error_code ec;
    co_await exit_watch_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;  // loop torn down; the destructor reaps
    if (ec) {
      LOG_ERROR(process_log(), "Cannot watch {} (pid {}): {}; killing it", program_, pid_, ec.message());
      kill();
      try_collect(true);
      co_return;
    }
  }
}

}  // namespace vexmoor::platform

#endif  // _WIN32
