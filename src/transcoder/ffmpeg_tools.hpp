#pragma once
// Where FFmpeg and ffprobe are, whether FFmpeg starts at all, and what a
// failed FFmpeg run means. Tool paths come from the settings at every call;
// nothing is cached.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "config/settings.hpp"

namespace vexmoor::transcoder {

// Encoder attempts within one video transcode.
inline constexpr int MAX_FALLBACK_ATTEMPTS = 4;

// How long verify_ffmpeg waits for "ffmpeg -version".
inline constexpr std::chrono::milliseconds VERIFY_TIMEOUT{10000};

// Microsoft's download of the Visual C++ Redistributable (x64), named in
// diagnoses of Windows start-up crashes.
inline constexpr const char* REDIST_LINK = "https://aka.ms/vs/17/release/vc_redist.x64.exe";

// True when the configured FFmpeg path is non-empty and exists.
bool ffmpeg_usable();

// The configured FFmpeg path; throws FileNotFoundFailure "FFmpeg not found"
// when it is not usable.
std::string require_ffmpeg();

// `text` with a backslash before each of `specials`.
std::string backslash_before(std::string_view text, std::string_view specials);
// User text escaped for both levels of FFmpeg's filter-graph syntax (option
// value, then graph), so the filter receives it unchanged.
std::string escape_filter_value(std::string_view text);

// A path as FFmpeg and ffprobe must receive it so that it is never read as
// an option: a relative name starting with "-" gets "./" in front.
std::string path_argument(const std::string& path);

// ffprobe for the video-information, metadata and sequence probes: the
// configured path when non-empty (not tested), else "ffprobe" on PATH.
std::string ffprobe_program();

// ffprobe for the duration probe: the configured path only when it exists,
// else "ffprobe" on PATH.
std::string ffprobe_program_if_exists();

// Result of verify_ffmpeg.
struct FfmpegVerification {
  bool working = false;                // ran and exited with status 0
  std::string path;                    // the configured path, maybe empty
  std::optional<std::string> version;  // first line of "-version" when working
  std::optional<std::string> error;    // the reason when not working

  // {"working", "path", "version", "error"} with null for absent values.
  config::Json to_json() const;
};

// Runs "{ffmpeg_path} -version" without blocking the loop (killed after
// `timeout`). Never throws: every problem ends up in `error`.
Task<FfmpegVerification> verify_ffmpeg(asio::io_context& io,
                                       std::chrono::milliseconds timeout = VERIFY_TIMEOUT);

// One human-readable diagnosis of a failed run from its exit status (minus
// the signal number for a signal) and the tail of its standard error.
std::string get_ffmpeg_error_diagnosis(long long return_code, std::string_view stderr_text);

// True when the diagnosis (possibly prefixed, e.g. "FFmpeg error: ") concerns
// hardware acceleration.
bool is_hwaccel_error(std::string_view diagnosis);

}  // namespace vexmoor::transcoder
