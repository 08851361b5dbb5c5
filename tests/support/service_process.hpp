#pragma once
// Starts the real service executable as a child process with a temporary
// home folder and a free loopback port, captures its output, and stops it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vexmoor::testing {

// A loopback port that nothing listens on right now.
int free_port();

class ServiceProcess {
 public:
  struct Options {
    // Extra or overridden environment variables; nullopt removes one.
    std::map<std::string, std::optional<std::string>> env;
    bool wait_ready = true;  // wait until GET / answers
    // Largest file the service (and FFmpeg under it) may write, with
    // SIGXFSZ ignored so a write past it fails with EFBIG like a full disk.
    std::optional<unsigned long long> file_size_limit = std::nullopt;
    // Drops the capabilities that let root ignore file permissions, so a
    // read-only folder is read-only for the service even under root.
    bool without_file_override = false;
    // Standard output goes to a pipe whose reader is already gone, as when
    // the application that started the service crashed (standard error
    // still goes to the captured output).
    bool stdout_to_closed_pipe = false;
  };

  // Starts the service with HOME and APPDATA at `home` and a free port.
  explicit ServiceProcess(const std::filesystem::path& home, Options options);
  explicit ServiceProcess(const std::filesystem::path& home) : ServiceProcess(home, Options{}) {}
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends `signal` and waits for the exit; returns the exit code, or minus
  // the signal number when it was killed.
  int stop(int signal = 15);
  // Waits for the process to end by itself; nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  // Everything the process wrote to standard output and standard error.
  std::string output() const;
  // The most memory the running process has held so far (VmHWM), in bytes.
  std::size_t peak_memory_bytes() const;

 private:
  std::filesystem::path output_file_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace vexmoor::testing
