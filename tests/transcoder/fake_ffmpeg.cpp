/*
 * Puts a scripted replacement for FFmpeg into a directory and steers it through small files beside
 * it. The setters write control files, each run of the program reads them and appends to its
 * record files, and the query methods parse those records from disk again. The directory is thus
 * the only link between the object and the processes, and the object itself holds just two paths.
 * A setting has to be written before the run it should affect, and records pile up over all runs
 * in the same directory.
 */
#include "transcoder/fake_ffmpeg.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/system.hpp"
#include "support/temp_env.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::transcoder::test {
namespace {

namespace fs = std::filesystem;

// Control files are read at every call, so a test can change behaviour
// between attempts. Arguments are recorded tab-separated, one call per line.
constexpr const char* SCRIPT = R"SH(
D="$(dirname "$0")"
first=1
for a in "$@"; do
  if [ $first = 1 ]; then first=0; else printf '\t' >> "$D/calls"; fi
  printf '%s' "$a" >> "$D/calls"
done
printf '\n' >> "$D/calls"
enc=""; prev=""; last=""; input=""
for a in "$@"; do
  if [ "$prev" = "-c:v" ]; then enc="$a"; fi
  if [ "$prev" = "-i" ]; then input="$a"; fi
  prev="$a"; last="$a"
done
listed() { grep -qx -- "$1" "$D/$2" 2>/dev/null; }
case " $* " in *" -encoders "*) cat "$D/listing" 2>/dev/null; exit 0;; esac
case "$*" in *color=black*)
  echo "start $enc" >> "$D/marks"
  if listed "$enc" hang_test; then sleep 30; fi
  if listed "$enc" slow_test; then sleep "$(cat "$D/slow_seconds" 2>/dev/null || echo 0.3)"; fi
  echo "end $enc" >> "$D/marks"
  if listed "$enc" fail_test; then echo "[$enc] Cannot load the device for $enc" >&2; exit 1; fi
  exit 0;;
esac
if listed "$enc" hang_run; then echo $$ >> "$D/hung"; exec sleep 60; fi
if listed "$enc" kill_run; then kill -9 $$; fi
if [ -f "$D/fail_once_$enc" ]; then
  cat "$D/fail_once_$enc" >&2
  rm -f "$D/fail_once_$enc"
  exit 1
fi
if [ -f "$D/fail_run_$enc" ]; then
  printf 'out_time_us=100000\nprogress=continue\n'
  printf 'partial %s output' "$enc" > "$last"
  cat "$D/fail_run_$enc" >&2
  exit 1
fi
if listed "$enc" empty_run; then : > "$last"; exit 0; fi
if listed "$enc" short_run; then
  exec /usr/bin/ffmpeg -v error -nostdin -y -i "$input" -t 0.4 -c copy -f mp4 "$last"
fi
if [ "$enc" = libx264 ] || [ -z "$enc" ]; then exec /usr/bin/ffmpeg "$@"; fi
printf 'out_time_us=500000\nprogress=continue\nprogress=end\n'
# A hardware encoder that "works" delivers the source itself: a real movie
# of the right length for the checks that follow.
if [ -f "$input" ]; then cp "$input" "$last"; else printf 'fake %s output' "$enc" > "$last"; fi
exit 0
)SH";

// An empty field between two separators is kept, but one at the end of the line is lost: "a\t\tb"
// gives three parts, "a\t" gives one and an empty line gives none.
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(line);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

// A file that does not exist yields no lines, so the queries answer "nothing recorded" before the
// first run instead of failing.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Looks for the needle inside each single argument, so "color=black" is found within a longer
// filter description, but text spread over two arguments is not.
bool has(const std::vector<std::string>& call, const std::string& needle) {
  return std::any_of(call.begin(), call.end(),
                     [&](const std::string& a) { return a.find(needle) != std::string::npos; });
}

}  // namespace

FakeFfmpeg::FakeFfmpeg(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
#ifdef _WIN32
  // The same behaviour as a Windows program (tests/windows/stand_in_ffmpeg.cpp),
  // built beside the tests; it answers as ffprobe under that name.
  const fs::path program = platform::executable_dir() / "stand_in_ffmpeg.exe";
  fs::copy_file(program, dir_ / "ffmpeg.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(program, dir_ / "ffprobe.exe", fs::copy_options::overwrite_existing);
  script_ = dir_ / "ffmpeg.exe";
#else
  script_ = write_script(dir_, "ffmpeg", SCRIPT);
#endif
}

// Appending lets one behaviour apply to several encoders. The temporary stream closes at the end
// of the statement, so the line is on disk before a program started afterwards looks for it. The
// script compares whole lines, so an entry for "h264" does not affect "h264_nvenc".
void FakeFfmpeg::add_line(const char* file, const std::string& line) {
  std::ofstream(dir_ / file, std::ios::app) << line << "\n";
}

void FakeFfmpeg::set_listing(const std::vector<std::string>& encoders) {
  std::string text = "Encoders:\n ------\n";
  for (const auto& encoder : encoders) text += " V....D " + encoder + "  H.264 encoder\n";
  vexmoor::testing::write_file(dir_ / "listing", encoders.empty() ? "" : text);
}

void FakeFfmpeg::fail_test(const std::string& encoder) {
  add_line("fail_test", encoder);
}
// The script marks the start before it sleeps and the end after, so a run killed while hanging
// leaves a "start" without its "end".
void FakeFfmpeg::hang_test(const std::string& encoder) {
  add_line("hang_test", encoder);
}
// Slowness is applied before failure, so an encoder listed for both takes its time, writes its end
// mark and then exits 1.
void FakeFfmpeg::slow_test(const std::string& encoder) {
  add_line("slow_test", encoder);
}
// One duration serves all slow encoders, and by itself it slows none: slow_test() has to name
// them.
void FakeFfmpeg::set_slow_seconds(double seconds) {
  vexmoor::testing::write_file(dir_ / "slow_seconds", std::to_string(seconds));
}
// The failure files are looked at first, so fail_once() combined with this gives one failing run
// and then runs with an empty output.
void FakeFfmpeg::empty_run(const std::string& encoder) {
  add_line("empty_run", encoder);
}
void FakeFfmpeg::short_run(const std::string& encoder) {
  add_line("short_run", encoder);
}
void FakeFfmpeg::kill_run(const std::string& encoder) {
  add_line("kill_run", encoder);
}
// The script replaces itself with the sleeping process, so the recorded pid is that of the sleeper
// and killing it leaves no child behind.
void FakeFfmpeg::hang_run(const std::string& encoder) {
  add_line("hang_run", encoder);
}

// The file is both switch and message: the script prints it, deletes it and exits. Two calls
// before a run therefore still arm a single failure.
void FakeFfmpeg::fail_once(const std::string& encoder, const std::string& stderr_text) {
  vexmoor::testing::write_file(dir_ / ("fail_once_" + encoder), stderr_text + "\n");
}

// Unlike the fail_once() file this one stays, so every later run with the encoder fails too.
void FakeFfmpeg::fail_run(const std::string& encoder, const std::string& stderr_text) {
  vexmoor::testing::write_file(dir_ / ("fail_run_" + encoder), stderr_text + "\n");
}

std::vector<std::vector<std::string>> FakeFfmpeg::calls() const {
  std::vector<std::vector<std::string>> calls;
  for (const auto& line : lines_of(dir_ / "calls")) calls.push_back(split(line, '\t'));
  return calls;
}

std::vector<std::vector<std::string>> FakeFfmpeg::test_encodes() const {
  auto all = calls();
  std::erase_if(all, [](const auto& call) { return !has(call, "color=black"); });
  return all;
}

// Defined by exclusion: a call that is neither a test encode nor a listing counts as a transcode,
// whatever its arguments are.
std::vector<std::vector<std::string>> FakeFfmpeg::transcodes() const {
  auto all = calls();
  std::erase_if(all, [](const auto& call) { return has(call, "color=black") || has(call, "-encoders"); });
  return all;
}

std::size_t FakeFfmpeg::listings() const {
  const auto all = calls();
  return std::count_if(all.begin(), all.end(), [](const auto& call) { return has(call, "-encoders"); });
}

// The second check covers a call that ends in "-c:v", where reading the next element would go past
// the end.
std::string FakeFfmpeg::encoder_of(const std::vector<std::string>& call) {
  const auto it = std::find(call.begin(), call.end(), "-c:v");
  return it == call.end() || it + 1 == call.end() ? "" : *(it + 1);
}

// The order shows overlap: "start A", "start B", "end A" means that both tests ran at once, while
// strict start/end pairs mean one after the other.
std::vector<std::string> FakeFfmpeg::test_marks() const {
  return lines_of(dir_ / "marks");
}

// A pid stays listed after its process has ended, so the list alone does not tell which runs are
// still alive.
std::vector<pid_t> FakeFfmpeg::hung_runs() const {
  std::vector<pid_t> pids;
  for (const auto& line : lines_of(dir_ / "hung")) pids.push_back(static_cast<pid_t>(std::stol(line)));
  return pids;
}

}  // namespace vexmoor::transcoder::test
