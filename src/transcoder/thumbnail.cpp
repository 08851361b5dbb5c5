/*
 * Makes still images from a video with FFmpeg: one scaled frame, or a row of evenly spaced frames.
 * Both coroutines probe the input first, because its colour data decides the conversion and its
 * duration the timestamp or frame rate. They then build an argument vector, run it to the end and
 * check that the output exists. Success returns the output path; failures travel as exceptions.
 */
#include "transcoder/thumbnail.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/errors.hpp"
#include "platform/system.hpp"
#include "transcoder/colour.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "transcoder/hdr_lut.hpp"
#include "transcoder/probe.hpp"
#include "transcoder/process.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::transcoder {
namespace {

namespace fs = std::filesystem;

// For the console line only: arguments are not quoted, and the child receives the vector itself.
std::string joined(const std::vector<std::string>& args) {
  return fmt::format("{}", fmt::join(args, " "));
}

// Runs FFmpeg to its end (no time-out) and raises `failure_prefix` with its
// whole standard error when it fails.
Task<void> run_ffmpeg(asio::io_context& io, std::vector<std::string> args, const char* failure_prefix) {
  ProcessOptions options;
  options.argv = std::move(args);
  const ProcessResult run = co_await run_process(io, std::move(options));
  // A child ended by a signal has a negative exit code, so it counts as a failure too.
  if (run.exit_code != 0) throw RuntimeFailure(failure_prefix + decode_utf8_lossy(run.stderr_text));
}

// The movie's own conversion to 8-bit BT.709 SDR after `scale`, so the stills
// match the movie; just `scale` for sources that need none.
std::string with_sdr_conversion(const std::string& scale, const VideoInfo& info) {
  const std::string conversion =
      config::get_settings().tone_maps_hdr() ? sdr_conversion_steps(info) : std::string();
  // An empty conversion must not add its comma, which would leave an empty filter at the end of
  // the chain.
  return conversion.empty() ? scale : scale + "," + conversion;
}

// The error_code overload does not throw on a file system error; such a path counts as absent.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(platform::path_from_utf8(path), ec);
}

}  // namespace

// A side of -1 is derived by FFmpeg from the aspect ratio. With both sides given, the picture is
// fitted inside the box: 1920x1080 in 320x320 becomes 320x180.
std::string thumbnail_scale_filter(int width, int height) {
  if (height == -1) return fmt::format("scale={}:-1", width);
  if (width == -1) return fmt::format("scale=-1:{}", height);
  return fmt::format("scale={}:{}:force_original_aspect_ratio=decrease", width, height);
}

std::string default_thumbnail_path(const std::string& input_path) {
  std::string name = platform::path_from_utf8(input_path).filename().string();
  // FFmpeg can take a percent sign in an image output name as a frame-number pattern, so
  // "50%d.mp4" gives "50_d_thumb.webp".
  std::replace(name.begin(), name.end(), '%', '_');
  return (fs::temp_directory_path() /
          platform::path_from_utf8(platform::path_from_utf8(name).stem().string() + "_thumb.webp"))
      .string();
}

std::string default_strip_path(const std::string& input_path) {
  return (fs::temp_directory_path() /
          platform::path_from_utf8(platform::path_from_utf8(input_path).stem().string() + "_strip.webp"))
      .string();
}

// The path and options are taken by value so that the coroutine owns them across its suspensions;
// `io` is a reference and must outlive the run.
Task<std::string> generate_thumbnail(asio::io_context& io, std::string input_path, ThumbnailOptions options) {
  const std::string ffmpeg = require_ffmpeg();
  const std::string output_path =
      options.output_path ? *options.output_path : default_thumbnail_path(input_path);
  const VideoInfo info = co_await get_video_info(io, input_path);
  // The same setting guards the conversion in with_sdr_conversion, so the two conditions must stay
  // in step. This is awaited before FFmpeg starts.
  if (config::get_settings().tone_maps_hdr()) co_await ensure_sdr_lut(classify_colour(info));
  const double duration = info.duration.value_or(0.0);
  // Without a timestamp the whole-number 0 is written as "0", as before.
  std::string timestamp = "0";
  if (options.timestamp) {
    timestamp = decimal_text(*options.timestamp);
  } else if (duration > 1) {
    // A tenth of the way in: 120 seconds gives "12.0". Videos of one second or less, or of unknown
    // length, use the start.
    timestamp = decimal_text(duration * 0.1);
  }
  // "-ss" stands before "-i" to seek in the input; after it, FFmpeg would decode and discard
  // everything up to the timestamp. "-y" is needed because the child has no terminal on which to
  // confirm overwriting a file.
  std::vector<std::string> args{
      ffmpeg,     "-y",
      "-ss",      timestamp,
      "-i",       path_argument(input_path),
      "-vframes", "1",
      "-vf",      with_sdr_conversion(thumbnail_scale_filter(options.width, options.height), info),
      "-quality", std::to_string(options.quality),
      output_path};
  std::cout << "Generating thumbnail: " << joined(args) << std::endl;
  co_await run_ffmpeg(io, std::move(args), "Thumbnail generation failed: ");
  // FFmpeg can exit with 0 without having written a frame, for example after a seek past the end.
  if (!file_exists(output_path)) throw RuntimeFailure("Thumbnail was not created");
  std::cout << "Thumbnail generated: " << output_path << std::endl;
  co_return output_path;
}

Task<std::string> generate_thumbnails_strip(asio::io_context& io, std::string input_path,
                                            ThumbnailStripOptions options) {
  const std::string ffmpeg = require_ffmpeg();
  const std::string output_path = options.output_path ? *options.output_path : default_strip_path(input_path);
  const VideoInfo info = co_await get_video_info(io, input_path);
  if (config::get_settings().tone_maps_hdr()) co_await ensure_sdr_lut(classify_colour(info));
  const double duration = info.duration.value_or(0.0);
  // The rate below divides by the duration; the negated test also rejects NaN.
  if (!(duration > 0)) throw InvalidValueFailure("Cannot generate thumbnail strip: video has no duration");
  // Spreads the frames over the whole video: 10 frames in 200 seconds give fps=0.05, one every 20
  // seconds.
  const double rate = options.num_frames / duration;
  const std::string scale = fmt::format("fps={},scale={}:{}:force_original_aspect_ratio=decrease",
                                        decimal_text(rate), options.frame_width, options.frame_height);
  // Tiles need one common size, so each scaled picture is centred in its box before tiling: 120x90
  // in 160x90 gets 20 pixels on either side. Ten such boxes make a strip of 1600x90.
  const std::string filter =
      fmt::format("{},pad={}:{}:(ow-iw)/2:(oh-ih)/2,tile={}x{}", with_sdr_conversion(scale, info),
                  options.frame_width, options.frame_height, options.num_frames, 1);
  // The tile filter merges all the frames into one picture, hence a single output frame.
  std::vector<std::string> args{ffmpeg,     "-y",   "-i",        path_argument(input_path),
                                "-vf",      filter, "-frames:v", "1",
                                "-quality", "75",   output_path};
  std::cout << "Generating thumbnail strip: " << joined(args) << std::endl;
  co_await run_ffmpeg(io, std::move(args), "Thumbnail strip generation failed: ");
  if (!file_exists(output_path)) throw RuntimeFailure("Thumbnail strip was not created");
  std::cout << "Thumbnail strip generated: " << output_path << " (" << options.num_frames << " frames)"
            << std::endl;
  co_return output_path;
}

}  // namespace vexmoor::transcoder
