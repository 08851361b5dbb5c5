/*
 * Runs the service executable as a child process for tests and keeps track of it until it has
 * ended. The constructor picks a port, builds the child's environment, launches it by one of two
 * routes, and by default polls until the port accepts connections. Every later question about the
 * child's life goes through running(), which reaps it once and stores the result in exit_code_;
 * wait_exit() polls running(), and stop() builds on both. Output goes to a file in the home
 * folder, so it can be read while the child runs and after it has ended.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/http_client.hpp"

extern char** environ;

namespace vexmoor::testing {

int free_port() {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor closes on return, so the number is not
  // reserved for the caller.
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

namespace {

// fork and exec, for what posix_spawn cannot set up. Only async-signal-safe
// calls run in the child.
pid_t spawn_limited(const std::string& exe, const std::filesystem::path& output,
                    const std::filesystem::path& dir, char** envp, const ServiceProcess::Options& options) {
  // Close-on-exec drops this descriptor in the service; the copies dup2 makes on 1 and 2 do not
  // inherit the flag and stay open.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot create " + output.string());
  // Copied before the fork, because allocating memory in the child is not async-signal-safe.
  std::string exe_copy = exe;
  char* argv[] = {exe_copy.data(), nullptr};
  int pipe_ends[2] = {-1, -1};
  // The child inherits the read end too. Without O_CLOEXEC the service would hold a reader of its
  // own pipe, and its writes would not fail.
  if (options.stdout_to_closed_pipe && ::pipe2(pipe_ends, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot make a pipe");
  const int stdout_target = options.stdout_to_closed_pipe ? pipe_ends[1] : out;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(stdout_target, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    // An ignored signal stays ignored across execve, whereas a handler would be reset.
    if (options.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    // The bounding set limits what execve grants to root, so the drop takes effect at the exec
    // below.
    if (options.without_file_override) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        // Without CAP_SETPCAP (not root) there is nothing to drop.
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM) ::_exit(126);
      }
    }
    ::execve(exe_copy.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(out);
  // No reader is left: the service's next write to standard output fails.
  for (const int end : pipe_ends) {
    if (end >= 0) ::close(end);
  }
  // Checked after the closes, so a failed fork leaks no descriptor. A failure inside the child
  // shows up only as exit code 126 (set-up) or 127 (exec).
  if (pid < 0) throw std::runtime_error("cannot start " + exe);
  return pid;
}

// Folds a wait status into one number: exit code 3 gives 3, death by SIGKILL gives -9, and -1000
// lies outside both ranges.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1000;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::filesystem::path& home, Options options) {
  port_ = free_port();
  output_file_ = home / ("service-output-" + std::to_string(port_) + ".txt");

  // A map keeps one entry per name, so later assignments replace inherited values.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["HOME"] = home.string();
  env["APPDATA"] = home.string();
  env["TRANSCODER_PORT"] = std::to_string(port_);
  env["TMPDIR"] = home.string();  // the upload folder lives there
  // Applied last, so a test can override or remove even the values set just above.
  for (const auto& [name, value] : options.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  // A test may have chosen its own port. port_ must follow it, or the readiness loop would probe
  // the wrong one; text that is not a number leaves port_ as it was.
  if (auto it = env.find("TRANSCODER_PORT"); it != env.end() && it->second != std::to_string(port_)) {
    try {
      port_ = std::stoi(it->second);
    } catch (...) {
    }
  }

  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  // envp points into the strings of entries, which must not change from here until the child is
  // started.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string exe = VEXMOOR_SERVICE_EXE;
  if (options.file_size_limit || options.without_file_override || options.stdout_to_closed_pipe) {
    pid_ = spawn_limited(exe, output_file_, home, envp.data(), options);
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order: descriptor 2 duplicates the file just opened on 1, so both
    // streams share one offset and do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 1, output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    char* argv[] = {exe.data(), nullptr};
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
  }

  if (!options.wait_ready) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before connecting, so a crash is reported at once with its output and not after 30
    // seconds.
    if (!running()) throw std::runtime_error("service exited during start-up:\n" + output());
    if (can_connect("127.0.0.1", port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("service did not start listening:\n" + output());
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !exit_code_) {
    stop(SIGTERM);
  }
}

// waitpid yields the status only once, so it is stored, and later calls answer from exit_code_
// without touching the pid again.
bool ServiceProcess::running() {
  if (exit_code_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = decode_status(status);
    return false;
  }
  return true;
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

// A child that has already ended gets no signal, and its stored code is returned. Otherwise it has
// 20 seconds to react before SIGKILL, then 5 more to be reaped.
int ServiceProcess::stop(int signal) {
  if (!running()) return *exit_code_;
  ::kill(pid_, signal);
  if (auto code = wait_exit(std::chrono::seconds(20))) return *code;
  ::kill(pid_, SIGKILL);
  return wait_exit(std::chrono::seconds(5)).value_or(-SIGKILL);
}

std::string ServiceProcess::output() const {
  std::ifstream in(output_file_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t ServiceProcess::peak_memory_bytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmHWM: 1234 kB", stoull skips the blanks and stops at the unit, giving 1234 * 1024 =
    // 1263616. Without such a line the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // given in kB
  }
  return 0;
}

}  // namespace vexmoor::testing
