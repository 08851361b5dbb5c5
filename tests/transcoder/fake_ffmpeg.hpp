#pragma once
// A stand-in FFmpeg for encoder detection and fallback tests on a machine
// without GPUs. It records every call's arguments, prints a chosen encoder
// listing, passes or fails test encodes per encoder, and for transcodes fails
// the way a chosen encoder fails, writes a fake output for a hardware
// encoder that "works" (a copy of the source, so that it probes as a movie
// of the right length), hangs on demand, or hands libx264 runs to the real
// FFmpeg.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vexmoor::transcoder::test {

class FakeFfmpeg {
 public:
  // Writes the script and its control files into `dir`.
  explicit FakeFfmpeg(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return script_; }

  // Encoder names the "-encoders" listing prints (none: empty output).
  void set_listing(const std::vector<std::string>& encoders);
  void fail_test(const std::string& encoder);  // test encode exits 1
  void hang_test(const std::string& encoder);  // test encode sleeps 30 s
  void slow_test(const std::string& encoder);  // test encode takes 0.3 s
  void set_slow_seconds(double seconds);       // ... or this long
  // A transcode with `encoder` prints `stderr_text` after some progress, leaves
  // a partial output and exits 1.
  void fail_run(const std::string& encoder, const std::string& stderr_text);
  // The next transcode with `encoder` fails at once (no output written), later
  // ones do not.
  void fail_once(const std::string& encoder, const std::string& stderr_text);
  void empty_run(const std::string& encoder);  // exits 0 leaving an empty output
  void short_run(const std::string& encoder);  // exits 0 leaving the first 0.4 s of the source
  void kill_run(const std::string& encoder);   // the process kills itself (SIGKILL)
  // A transcode with `encoder` records its pid (see hung_runs()) and sleeps 60 s.
  void hang_run(const std::string& encoder);

  // Each call's arguments (program excluded), in call order.
  std::vector<std::vector<std::string>> calls() const;
  // The calls that are test encodes, transcodes or listings.
  std::vector<std::vector<std::string>> test_encodes() const;
  std::vector<std::vector<std::string>> transcodes() const;
  std::size_t listings() const;
  // The value after "-c:v" in a call ("" when absent).
  static std::string encoder_of(const std::vector<std::string>& call);
  // The recorded start/end marks of test encodes ("start ENC", "end ENC").
  std::vector<std::string> test_marks() const;
  // Pids of the hanging transcodes, in start order.
  std::vector<pid_t> hung_runs() const;

 private:
  void add_line(const char* file, const std::string& line);

  std::filesystem::path dir_;
  std::filesystem::path script_;
};

}  // namespace vexmoor::transcoder::test
