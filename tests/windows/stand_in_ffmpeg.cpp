// The stand-in FFmpeg and ffprobe of the Windows test build: the shell
// script of the Linux tests (tests/transcoder/fake_ffmpeg.cpp) as a Windows
// program, driven by the same control files in its own folder. It records
// every call's arguments as it received them (so the command-line quoting
// is checked end to end), prints a chosen encoder listing, passes or fails
// test encodes per encoder, and fails, hangs or kills itself in a transcode
// on demand. There is no real FFmpeg for Windows here: "-version" prints a
// banner, every other encode writes a small fake output and reports
// success, and as ffprobe it prints `probe.json` from its folder (or a 2 s
// 320x240 H.264 movie).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                      nullptr);
  return text;
}

fs::path own_path() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return fs::path(buffer);
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

bool listed(const fs::path& file, const std::string& encoder) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == encoder) return true;
  }
  return false;
}

void write_output(const std::vector<std::string>& args, const std::string& text) {
  if (args.empty()) return;
  // The output path is UTF-8 like every argument; the file system wants it wide.
  const std::u8string name(args.back().begin(), args.back().end());
  std::ofstream(fs::path(name), std::ios::binary) << text;
}

void sleep_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

constexpr const char* DEFAULT_PROBE = R"({"streams": [
  {"index": 0, "codec_type": "video", "codec_name": "h264", "width": 320, "height": 240,
   "r_frame_rate": "25/1", "avg_frame_rate": "25/1", "duration": "2.000000", "nb_frames": "50",
   "pix_fmt": "yuv420p"}],
 "format": {"filename": "clip.mp4", "format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "2.000000",
   "size": "20000", "bit_rate": "80000"}}
)";

int probe(const fs::path& folder) {
  const std::string canned = read(folder / "probe.json");
  std::fputs(canned.empty() ? DEFAULT_PROBE : canned.c_str(), stdout);
  return 0;
}

int ffmpeg(const fs::path& folder, const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "\t" : "") + args[i];
  append(folder / "calls", line + "\n");
  // Raw frames on standard input: read to the end and say how much came.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-i" || args[i + 1] != "pipe:0") continue;
    _setmode(_fileno(stdin), _O_BINARY);
    std::vector<char> buffer(1 << 16);
    unsigned long long total = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), stdin)) > 0;) total += n;
    std::printf("stdin_bytes=%llu\n", total);
  }

  std::string encoder;
  bool test_encode = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c:v" && i + 1 < args.size()) encoder = args[i + 1];
    if (args[i] == "-encoders") {
      std::fputs(read(folder / "listing").c_str(), stdout);
      return 0;
    }
    if (args[i] == "-version") {
      std::fputs("ffmpeg version stand-in Copyright (c) the Vexmoor tests\n", stdout);
      return 0;
    }
    if (args[i].find("color=black") != std::string::npos) test_encode = true;
  }
  if (test_encode) {
    append(folder / "marks", "start " + encoder + "\n");
    if (listed(folder / "hang_test", encoder)) sleep_for(30);
    if (listed(folder / "slow_test", encoder)) {
      const std::string seconds = read(folder / "slow_seconds");
      sleep_for(seconds.empty() ? 0.3 : std::stod(seconds));
    }
    append(folder / "marks", "end " + encoder + "\n");
    if (listed(folder / "fail_test", encoder)) {
      std::fprintf(stderr, "[%s] Cannot load the device for %s\n", encoder.c_str(), encoder.c_str());
      return 1;
    }
    return 0;
  }
  if (listed(folder / "hang_run", encoder)) {
    append(folder / "hung", std::to_string(GetCurrentProcessId()) + "\n");
    sleep_for(60);
    return 0;
  }
  if (listed(folder / "kill_run", encoder)) TerminateProcess(GetCurrentProcess(), 9);
  if (const fs::path once = folder / ("fail_once_" + encoder); fs::exists(once)) {
    std::fputs(read(once).c_str(), stderr);
    fs::remove(once);
    return 1;
  }
  if (const fs::path fail = folder / ("fail_run_" + encoder); fs::exists(fail)) {
    std::fputs("out_time_us=100000\nprogress=continue\n", stdout);
    write_output(args, "partial " + encoder + " output");
    std::fputs(read(fail).c_str(), stderr);
    return 1;
  }
  if (listed(folder / "empty_run", encoder)) {
    write_output(args, "");
    return 0;
  }
  std::fputs("out_time_us=500000\nprogress=continue\n", stdout);
  std::fflush(stdout);
  std::fputs("out_time_us=2000000\nprogress=end\n", stdout);
  write_output(args, "fake " + (encoder.empty() ? std::string("ffmpeg") : encoder) + " output");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const fs::path self = own_path();
  const fs::path folder = self.parent_path();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
  std::wstring name = self.stem().wstring();
  for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
  const int code = name == L"ffprobe" ? probe(folder) : ffmpeg(folder, args);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
