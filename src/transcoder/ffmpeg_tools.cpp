/*
 * Turns the tool paths in the settings into programs that can be started, runs a trial start of
 * FFmpeg, and puts failed runs into words. The diagnosis and the hardware check are tied together
 * by text: get_ffmpeg_error_diagnosis returns a sentence, and is_hwaccel_error later looks for
 * marker phrases in it, so the wording of one and the marker list of the other must change
 * together. The two escaping functions are pure text work and need neither settings nor processes.
 */
#include "transcoder/ffmpeg_tools.hpp"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "platform/system.hpp"
#include "transcoder/logs.hpp"
#include "transcoder/process.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::transcoder {
namespace {

// Windows start-up crashes (0xB1B1B1B1, 0xB1B4B1AB).
const std::string& crash_text() {
  // Built on the first call and kept, because the link is filled in at run time; later calls
  // return the same string.
  static const std::string text = fmt::format(
      "FFmpeg crashed immediately. This usually means:\n"
      "1. Visual C++ Redistributable is not installed - Download from: {}\n"
      "2. Antivirus is blocking FFmpeg - Add an exception for the app\n"
      "3. FFmpeg binary is corrupted - Try reinstalling the app",
      REDIST_LINK);
  return text;
}

// 0xC0000005.
constexpr const char* ACCESS_VIOLATION_TEXT =
    "Access violation error. FFmpeg crashed due to:\n"
    "1. Insufficient memory - Close other applications\n"
    "2. Corrupted video file - Try a different video\n"
    "3. GPU driver issue - Update your graphics drivers";

// 0xC0000135.
const std::string& missing_dll_text() {
  static const std::string text = fmt::format(
      "Missing DLL error. Required libraries not found:\n"
      "1. Install Visual C++ Redistributable: {}\n"
      "2. Restart your computer after installation",
      REDIST_LINK);
  return text;
}

// Lower case, because they are searched for in the lower-cased error output. They only count
// together with "invalid argument", which alone says nothing about hardware.
constexpr std::array<std::string_view, 5> HWACCEL_NAMES{"qsv", "cuda", "nvenc", "vaapi", "amf"};

// Lower-case forms of phrases in the diagnoses below. The first four are the HWACCEL_ prefixes;
// "gpu driver issue" comes from the access violation text, so exit status 0xC0000005 also counts
// as a hardware error.
constexpr std::array<std::string_view, 6> HWACCEL_MARKERS{
    "hwaccel_filter_error", "hwaccel_not_implemented", "hwaccel_invalid_argument",
    "hwaccel_init_failed",  "gpu driver issue",        "hardware filter chain failed",
};

bool contains_any(std::string_view text, const auto& needles) {
  for (std::string_view needle : needles) {
    if (contains(text, needle)) return true;
  }
  return false;
}

}  // namespace

bool ffmpeg_usable() {
  return platform::path_exists(config::get_settings().ffmpeg_path);
}

std::string require_ffmpeg() {
  std::string path = config::get_settings().ffmpeg_path;
  if (!platform::path_exists(path)) throw FileNotFoundFailure("FFmpeg not found");
  return path;
}

std::string path_argument(const std::string& path) {
  // The emptiness test comes first because front() on an empty string is undefined. "-clip.mp4"
  // becomes "./-clip.mp4", while "/videos/-clip.mp4" stays as it is.
  return !path.empty() && path.front() == '-' ? "./" + path : path;
}

std::string ffprobe_program() {
  const std::string& configured = config::get_settings().ffprobe_path;
  return configured.empty() ? "ffprobe" : configured;
}

std::string ffprobe_program_if_exists() {
  const std::string& configured = config::get_settings().ffprobe_path;
  return platform::path_exists(configured) ? configured : "ffprobe";
}

config::Json FfmpegVerification::to_json() const {
  config::Json json = config::Json::object();
  json["working"] = working;
  json["path"] = path;
  // Both branches are spelled out as Json so that the conditional has a single type.
  json["version"] = version ? config::Json(*version) : config::Json(nullptr);
  json["error"] = error ? config::Json(*error) : config::Json(nullptr);
  return json;
}

Task<FfmpegVerification> verify_ffmpeg(asio::io_context& io, std::chrono::milliseconds timeout) {
  FfmpegVerification result;
  // Set before any check, so that every failure result still names the path that was tried.
  result.path = config::get_settings().ffmpeg_path;
  if (result.path.empty()) {
    result.error = "FFmpeg path not configured";
    co_return result;
  }
  if (!platform::path_exists(result.path)) {
    result.error = "FFmpeg not found at: " + result.path;
    co_return result;
  }
  try {
    ProcessOptions options;
    options.argv = {result.path, "-version"};
    options.timeout = timeout;
    const ProcessResult run = co_await run_process(io, std::move(options));
    // Tested before the exit code, so a run that hit the limit is reported as a time-out whatever
    // status it ended with. With the default 10000 ms the message says "10s".
    if (run.timed_out) {
      result.error = fmt::format("FFmpeg verification timed out ({:g}s) - binary may be blocked or corrupted",
                                 std::chrono::duration<double>(timeout).count());
      LOG_ERROR(ffmpeg_log(), "{}", *result.error);
    } else if (run.exit_code == 0) {
      const std::string output = decode_utf8_lossy(run.stdout_text);
      // Without a newline find gives npos, and substr then keeps the whole output.
      result.version = output.substr(0, output.find('\n'));
      result.working = true;
      LOG_INFO(ffmpeg_log(), "FFmpeg verified: {}", *result.version);
    } else {
      std::string message = decode_utf8_lossy(run.stderr_text);
      if (message.empty()) message = "Unknown error";
      result.error = fmt::format("FFmpeg returned error code {}: {}", run.exit_code, message);
      LOG_ERROR(ffmpeg_log(), "FFmpeg verification failed: {}", *result.error);
    }
  } catch (const std::exception& e) {
    // Exceptions from starting or awaiting the process end here and become an ordinary result with
    // working still false.
    result.error = fmt::format("Failed to run FFmpeg: {}", e.what());
    LOG_ERROR(ffmpeg_log(), "FFmpeg verification exception: {}", e.what());
  }
  co_return result;
}

std::string get_ffmpeg_error_diagnosis(long long return_code, std::string_view stderr_text) {
  // Windows reports its status codes as negative 32-bit numbers.
  if (return_code < 0) return_code += 4294967296LL;
  // Status codes are compared in unsigned form: -1073741819 has become 3221225477 by now, which is
  // 0xC0000005. These codes decide before the error text is looked at.
  if (return_code == 0xB1B1B1B1LL || return_code == 0xB1B4B1ABLL) return crash_text();
  if (return_code == 0xC0000005LL) return ACCESS_VIOLATION_TEXT;
  if (return_code == 0xC0000135LL) return missing_dll_text();

  // The needles below must be lower case. The first match wins, so output with both "Permission
  // denied" and "Invalid data" is reported as a permission problem.
  const std::string error = to_lower_ascii(stderr_text);
  const auto has = [&](std::string_view needle) { return contains(error, needle); };
  // Checked first: a refused write ends the run whatever else was printed.
  if (has("no space left on device") || has("file too large") || has("disk quota exceeded"))
    return "Cannot write the output file: the disk is full or the file is too large";
  if (has("no such file or directory")) return "Input file not found or inaccessible";
  if (has("permission denied")) return "Permission denied - check file/folder permissions";
  // The two words need not be adjacent: "Encoder 'x' not found" matches as well.
  if (has("codec not found") || (has("encoder") && has("not found"))) {
    return "Required video codec not available in this FFmpeg build";
  }
  if (has("invalid data") || has("invalid nal")) return "Input video file appears to be corrupted";
  if (has("out of memory") || has("cannot allocate")) {
    return "Insufficient memory - close other applications and try again";
  }
  if (has("error reinitializing filters")) return "HWACCEL_FILTER_ERROR: Hardware filter chain failed";
  if (has("function not implemented")) {
    return "HWACCEL_NOT_IMPLEMENTED: Hardware acceleration not supported for this input";
  }
  // "[h264_nvenc] Invalid argument" matches through "nvenc"; without one of the names the text
  // falls through to the tests below.
  if (has("invalid argument") && contains_any(error, HWACCEL_NAMES)) {
    return "HWACCEL_INVALID_ARGUMENT: Hardware encoder configuration error";
  }
  if (has("hwaccel") && has("failed"))
    return "HWACCEL_INIT_FAILED: Hardware acceleration initialization failed";
  return fmt::format("FFmpeg failed with code {}. Check logs for details.", return_code);
}

bool is_hwaccel_error(std::string_view diagnosis) {
  // Lower-cased first to suit the markers. "FFmpeg failed with code 1. Check logs for details."
  // contains none of them and gives false.
  return contains_any(to_lower_ascii(diagnosis), HWACCEL_MARKERS);
}

std::string backslash_before(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    // Looks only at characters of the input, so a backslash added here is not escaped again in the
    // same pass.
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Both passes include the backslash itself, which keeps the escaping reversible. For example, a:b
// becomes a\:b and then a\\:b, while a,b is untouched by the first pass and becomes a\,b in the
// second.
std::string escape_filter_value(std::string_view text) {
  // Option level first; the graph level then protects that result, so FFmpeg
  // undoing the graph level and then the option level gets the text back.
  return backslash_before(backslash_before(text, "\\':"), "\\',;[]");
}

}  // namespace vexmoor::transcoder
