// Time from process start to the first answered GET /, and the service's
// resident memory once idle. Usage: startup_bench SERVICE_EXE RUNS
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

// Starts the service afresh for each run and polls it over HTTP until it answers, then lets it
// idle for a second, reads its resident memory and stops it. The port goes to the child through
// this process's environment, so it has to be set before the spawn. Runs follow one another, and
// the medians are printed at the end.
extern char** environ;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Binding to port 0 makes the system pick an unused port; the acceptor closes on return, leaving
// the number for the service to bind.
static int free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A refused connection throws and counts as "not yet", so the caller can simply retry.
// "Connection: close" lets the read run to end of stream, which arrives in `ec` instead of as an
// exception.
static bool root_answers(int port) {
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string reply;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(reply), ec);
    return reply.rfind("HTTP/1.1 200", 0) == 0;
  } catch (...) {
    return false;
  }
}

// Skips the six characters of "VmRSS:"; atol then passes the blanks and stops at the unit, so
// "VmRSS:  5120 kB" gives 5120. Gives -1 when no such line is found.
static long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: startup_bench SERVICE_EXE [RUNS]\n";
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<double> startup_ms;
  std::vector<long> idle_rss;
  for (int i = 0; i < runs; ++i) {
    const int port = free_port();
    setenv("TRANSCODER_PORT", std::to_string(port).c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    pid_t pid;
    char* args[] = {argv[1], nullptr};
    // Taken before the spawn, so process creation counts towards the startup time.
    const auto start = Clock::now();
    if (posix_spawn(&pid, argv[1], &actions, nullptr, args, environ) != 0) return 1;
    while (!root_answers(port)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    startup_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle_rss.push_back(rss_kib(pid));
    kill(pid, SIGTERM);
    // Waits for the exit, so the next run's service never overlaps this one.
    waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Sorting puts the median at size / 2 (the upper middle for an even count) and the extremes at
  // the ends.
  std::sort(startup_ms.begin(), startup_ms.end());
  std::sort(idle_rss.begin(), idle_rss.end());
  std::cout << "start to first GET / answer: median " << startup_ms[startup_ms.size() / 2] << " ms (min "
            << startup_ms.front() << ", max " << startup_ms.back() << ", " << runs << " runs)\n";
  std::cout << "idle resident memory: median " << idle_rss[idle_rss.size() / 2] / 1024.0 << " MiB\n";
}
