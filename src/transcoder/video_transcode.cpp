/*
 * Runs FFmpeg to turn one video into an MP4, trying one encoder at a time. transcode_file probes
 * the input, settles whether colours are converted and then loops: detection names an encoder,
 * transcode_with_encoder builds the argument vector and runs it, and check_video_run judges the
 * result. The list of failed encoder names is what one attempt hands to the next. The filter and
 * flag builders are pure functions over strings, and they must agree on whether decoded frames lie
 * in GPU or system memory, since a filter for one cannot read the other.
 */
#include "transcoder/video_transcode.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/working_files.hpp"
#include "platform/system.hpp"
#include "transcoder/colour.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "transcoder/hdr_lut.hpp"
#include "transcoder/logs.hpp"
#include "transcoder/movie_check.hpp"
#include "transcoder/movie_run.hpp"
#include "transcoder/presets.hpp"
#include "transcoder/process.hpp"
#include "transcoder/progress_stream.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::transcoder {
namespace {

namespace fs = std::filesystem;

constexpr const char* CPU_ENCODER = "libx264";
// Bounds the standard error kept from a run. The diagnosis and the log of a failed run see no more
// than these last lines.
constexpr std::size_t STDERR_TAIL_LINES = 50;

// The min() with iw and ih keeps a small picture from being enlarged, and the quotes keep the
// comma inside min() from ending the filter. A 1000x2000 source in a 1920x1080 box gets the bounds
// 1000x1080, and the aspect rule then makes it 540x1080.
std::string fit_step(int max_width, int max_height) {
  return fmt::format("scale='min({},iw)':'min({},ih)':force_original_aspect_ratio=decrease", max_width,
                     max_height);
}
// Rounds each side up to the next even number by adding at most one column and one row: 853 gives
// ceil(426.5)*2 = 854, while 854 stays as it is.
constexpr const char* PAD_STEP = "pad=ceil(iw/2)*2:ceil(ih/2)*2";

// The same bounds as fit_step, but scale_cuda reads frames in CUDA memory, so they must have been
// decoded there or have passed hwupload_cuda first.
std::string cuda_step(int max_width, int max_height) {
  return fmt::format("scale_cuda='min({},iw)':'min({},ih)':force_original_aspect_ratio=decrease", max_width,
                     max_height);
}
// The size that fits the box with the picture's aspect kept and both sides
// even: the QSV and VAAPI scalers bound width and height each on their own.
std::pair<std::int64_t, std::int64_t> fitted_size(int max_width, int max_height, std::int64_t width,
                                                  std::int64_t height) {
  // The tighter side decides for both, and the 1.0 rules out enlarging. For 4096x1716 in 1920x1080
  // the ratios are 0.469 and 0.629, so 0.469 wins and the result is 1920x804.
  const double ratio = std::min({1.0, static_cast<double>(max_width) / static_cast<double>(width),
                                 static_cast<double>(max_height) / static_cast<double>(height)});
  // Rounds to the nearest even number, then holds it between 2 and the largest even number within
  // the limit. With a limit of 1079, a side of 1079 rounds to 1080 and is brought back to 1078.
  const auto even = [](double side, int limit) {
    const std::int64_t rounded = 2 * std::llround(side / 2.0);
    return std::clamp<std::int64_t>(rounded, 2, std::max(2, limit - limit % 2));
  };
  return {even(static_cast<double>(width) * ratio, max_width),
          even(static_cast<double>(height) * ratio, max_height)};
}

std::string qsv_step(int max_width, int max_height, std::int64_t width, std::int64_t height) {
  const auto [w, h] = fitted_size(max_width, max_height, width, height);
  return fmt::format("scale_qsv=w={}:h={}", w, h);
}
std::string vaapi_step(int max_width, int max_height, std::int64_t width, std::int64_t height) {
  const auto [w, h] = fitted_size(max_width, max_height, width, height);
  return fmt::format("scale_vaapi=w={}:h={}", w, h);
}

// A size of 0 means not probed and counts as not odd, so no padding is added on a guess.
bool is_odd(std::int64_t side) {
  return side > 0 && side % 2 != 0;
}

bool is(const std::optional<std::string>& value, std::string_view expected) {
  return value && *value == expected;
}

std::string gpu_label(const std::optional<std::string>& gpu_type) {
  return gpu_type ? *gpu_type : "none";
}

// The encoder's type and the decoder's output format must name the same kind of GPU memory. An
// absent format gives false, so the answer changes once build_transcode_arguments has reset it.
bool frames_stay_on_gpu(const EncoderChoice& choice) {
  return (is(choice.gpu_type, "nvenc") && is(choice.hwaccel_output_format, "cuda")) ||
         (is(choice.gpu_type, "qsv") && is(choice.hwaccel_output_format, "qsv")) ||
         (is(choice.gpu_type, "vaapi") && is(choice.hwaccel_output_format, "vaapi"));
}

// An empty encoder name becomes libx264, so the comparisons with CPU_ENCODER further on also hold
// for a description that names none.
EncoderChoice choice_of(const EncoderDescription& description) {
  return {description.encoder.empty() ? CPU_ENCODER : description.encoder, description.hwaccel,
          description.hwaccel_output_format, description.type};
}

// The last lines of FFmpeg's standard error, as the diagnosis reads them.
std::string tail_of(const std::deque<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

fs::path transcoded_output_path(const std::string& input_path) {
  return fs::temp_directory_path() /
         platform::path_from_utf8(platform::path_from_utf8(input_path).stem().string() + "_transcoded.mp4");
}

// The GPU type alone selects the decoder here; the hwaccel argument is not read. An unknown or
// absent type gives no flags, which leaves decoding to the CPU.
std::vector<std::string> build_hwaccel_input_flags(const std::optional<std::string>& /*hwaccel*/,
                                                   const std::optional<std::string>& hwaccel_output_format,
                                                   const std::optional<std::string>& gpu_type) {
  std::vector<std::string> flags;
  const bool has_format = hwaccel_output_format && !hwaccel_output_format->empty();
  // Call this after flags has been assigned, because the assignments below replace the whole
  // vector. Without an output format FFmpeg hands decoded frames back in system memory, and an
  // empty string counts as no format.
  const auto output_format = [&] {
    if (has_format) flags.insert(flags.end(), {"-hwaccel_output_format", *hwaccel_output_format});
  };
  if (is(gpu_type, "nvenc")) {
    flags = {"-hwaccel", "cuda"};
    output_format();
  } else if (is(gpu_type, "qsv")) {
    flags = {"-hwaccel", "qsv"};
    output_format();
  } else if (is(gpu_type, "videotoolbox")) {
    // No output format is passed on, so the frames return to system memory, where the CPU steps
    // that build_video_filters picks for this type can read them.
    flags = {"-hwaccel", "videotoolbox"};
  } else if (is(gpu_type, "vaapi")) {
    // Opens the device under the name va before the input is read. A hwupload step needs such a
    // device when the frames come through system memory.
    flags = {"-init_hw_device", fmt::format("vaapi=va:{}", VAAPI_DEVICE), "-hwaccel", "vaapi"};
    output_format();
  } else if (is(gpu_type, "amf")) {
    // As with videotoolbox, the output format is left out on purpose of the filters: the amf chain
    // scales and converts on the CPU.
    flags = {"-hwaccel", "d3d11va"};
  }
  return flags;
}

// Collects the steps in the order the frames pass them. On the nvenc, qsv and vaapi roads the
// colour conversion comes first, then the upload, then the GPU scaler; a CPU filter placed after
// the upload could not read the frames.
std::string build_video_filters(int max_width, int max_height, const std::string& encoder,
                                const std::optional<std::string>& /*hwaccel*/,
                                const std::optional<std::string>& hwaccel_output_format,
                                const std::optional<std::string>& gpu_type, std::int64_t input_width,
                                std::int64_t input_height, const std::string& /*input_pix_fmt*/,
                                const std::string& sdr_conversion) {
  // One side over its limit is enough, and a side equal to its limit is not over. A 1080x1920
  // portrait video in a 1920x1080 box is scaled because of its height, while 1920x1080 passes
  // unscaled.
  const bool needs_scale =
      (input_width > 0 && input_width > max_width) || (input_height > 0 && input_height > max_height);
  std::vector<std::string> steps;
  // Filters that run on the CPU always hand the encoder even sides: H.264 in
  // 4:2:0 has none of odd size.
  const auto fit = [&] {
    if (needs_scale) {
      steps.insert(steps.end(), {fit_step(max_width, max_height), PAD_STEP});
    } else if (is_odd(input_width) || is_odd(input_height)) {
      steps.push_back(PAD_STEP);
    }
  };
  // The colour conversion runs on the CPU on every road: no hardware filter
  // of every road has it, and all roads must give the same picture.
  const auto convert = [&] {
    if (!sdr_conversion.empty()) steps.push_back(sdr_conversion);
  };
  // Tested before the GPU types, so a type passed along with libx264 has no effect. Scaling first
  // leaves the conversion fewer pixels to work on.
  if (encoder == CPU_ENCODER) {
    fit();
    convert();
  } else if (is(gpu_type, "nvenc")) {
    convert();
    // Frames that were not decoded into CUDA memory must be uploaded before scale_cuda and the
    // encoder see them. The nv12 step fixes the layout they are uploaded in.
    if (!is(hwaccel_output_format, "cuda")) steps.insert(steps.end(), {"format=nv12", "hwupload_cuda"});
    if (needs_scale) steps.push_back(cuda_step(max_width, max_height));
  } else if (is(gpu_type, "qsv")) {
    convert();
    // Uploaded frames come from a pool of surfaces, and extra_hw_frames enlarges it so that the
    // filters and encoder can hold several at once without running it dry.
    if (!is(hwaccel_output_format, "qsv"))
      steps.insert(steps.end(), {"format=nv12", "hwupload=extra_hw_frames=64"});
    if (needs_scale) steps.push_back(qsv_step(max_width, max_height, input_width, input_height));
  } else if (is(gpu_type, "vaapi")) {
    convert();
    if (!is(hwaccel_output_format, "vaapi")) steps.insert(steps.end(), {"format=nv12", "hwupload"});
    if (needs_scale) steps.push_back(vaapi_step(max_width, max_height, input_width, input_height));
  } else if (is(gpu_type, "amf")) {
    // This road stays in system memory throughout. The closing nv12 step is added even when
    // nothing is scaled or converted, so the chain is never empty here.
    fit();
    convert();
    steps.push_back("format=nv12");
  } else if (is(gpu_type, "videotoolbox")) {
    fit();
    convert();
  }
  // An encoder that took none of the branches, or had nothing to do in its branch, gives an empty
  // string, and the caller then leaves out "-vf".
  return fmt::format("{}", fmt::join(steps, ","));
}

std::string build_scale_filter(int max_width, int max_height, const std::string& encoder,
                               const std::optional<std::string>& hwaccel, std::int64_t input_width,
                               std::int64_t input_height) {
  const bool needs_scale =
      (input_width > 0 && input_width > max_width) || (input_height > 0 && input_height > max_height);
  // h264_vaapi takes GPU surfaces, so it needs the upload even when the size already fits. Other
  // encoders get an empty string.
  if (!needs_scale) return encoder == "h264_vaapi" ? "format=nv12,hwupload" : "";
  if (encoder == "h264_nvenc" && is(hwaccel, "cuda")) return cuda_step(max_width, max_height);
  if (encoder == "h264_vaapi")
    return "format=nv12,hwupload," + vaapi_step(max_width, max_height, input_width, input_height);
  // Also the road of h264_nvenc when hwaccel is not cuda: the frames are then in system memory,
  // and the CPU scaler does the work.
  return fit_step(max_width, max_height) + "," + PAD_STEP;
}

// FFmpeg applies options to the next file named, so the order matters: decoder flags go before
// "-i", encoder, filter and audio options after it, and the output path ends the vector.
std::vector<std::string> build_transcode_arguments(const std::string& ffmpeg_path,
                                                   const std::string& input_path,
                                                   const std::string& output_path,
                                                   const TranscodeOptions& options,
                                                   const VideoInfo& video_info, const EncoderChoice& chosen,
                                                   int cpu_threads) {
  const std::string conversion = options.hdr_tone_mapping ? sdr_conversion_steps(video_info) : "";
  // Converted frames are decoded into system memory for the CPU filters.
  EncoderChoice choice = chosen;
  // Clears the format in the local copy alone. The decoder flags then omit
  // "-hwaccel_output_format" and build_video_filters adds the upload step after the conversion, so
  // both sides expect system memory.
  if (!conversion.empty()) choice.hwaccel_output_format.reset();
  const bool is_cpu = choice.encoder == CPU_ENCODER;
  std::vector<std::string> args{ffmpeg_path, "-y"};
  // Hardware decoding needs a named hwaccel and a hardware encoder. Without the name the input is
  // decoded on the CPU even if the GPU encodes.
  if (choice.hwaccel && !choice.hwaccel->empty() && !is_cpu) {
    const auto flags =
        build_hwaccel_input_flags(choice.hwaccel, choice.hwaccel_output_format, choice.gpu_type);
    args.insert(args.end(), flags.begin(), flags.end());
  }
  args.insert(args.end(), {"-i", path_argument(input_path)});
  const std::string filters =
      build_video_filters(options.max_width, options.max_height, choice.encoder, choice.hwaccel,
                          choice.hwaccel_output_format, choice.gpu_type, video_info.width.value_or(0),
                          video_info.height.value_or(0), video_info.pix_fmt.value_or("yuv420p"), conversion);
  if (!filters.empty()) args.insert(args.end(), {"-vf", filters});
  args.insert(args.end(), {"-c:v", choice.encoder});
  append_options(args, get_quality_params(choice.encoder, options.preset, options.crf));
  if (!conversion.empty()) append_options(args, sdr_output_options());
  append_options(args, get_audio_params());
  if (is_cpu) args.insert(args.end(), {"-threads", std::to_string(cpu_threads)});
  args.insert(args.end(), {"-movflags", "+faststart"});
  // Frames kept in GPU memory are already 4:2:0 8-bit there; asking for a
  // software pixel format would make FFmpeg build a chain it cannot.
  if (is_cpu || !frames_stay_on_gpu(choice)) args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  // Progress goes to standard output twice a second, which keeps it apart from the messages on
  // standard error that the diagnosis reads.
  args.insert(args.end(), {"-progress", "pipe:1", "-stats_period", "0.5", output_path});
  return args;
}

namespace {

// Passed to run_ffmpeg_to_movie as its check of a run. The exit code comes first, because a failed
// run may leave a partial file that would pass the tests of existence and size.
Task<void> check_video_run(const ProcessResult& run, const MovieRunLines& lines,
                           const std::string& output_path) {
  if (run.exit_code != 0) {
    const std::string tail = tail_of(lines.tail);
    const std::string diagnosis = get_ffmpeg_error_diagnosis(run.exit_code, tail);
    LOG_ERROR(ffmpeg_log(), "FFmpeg failed with return code: {}", run.exit_code);
    LOG_ERROR(ffmpeg_log(), "FFmpeg stderr: {}", utf8_prefix(tail, 1000));
    LOG_ERROR(ffmpeg_log(), "Diagnosis: {}", diagnosis);
    // transcode_file hands this text to is_hwaccel_error, so its choice to fall back rests on the
    // diagnosis and not on the raw standard error.
    throw RuntimeFailure("FFmpeg error: " + diagnosis);
  }
  std::error_code ec;
  if (!fs::exists(platform::path_from_utf8(output_path), ec))
    throw RuntimeFailure("Output file was not created");
  // A size that cannot be read sets ec and is not taken for an empty file, so such a run passes
  // this test.
  if (fs::file_size(platform::path_from_utf8(output_path), ec) == 0 && !ec)
    throw RuntimeFailure("Output file is empty");
  co_return;
}

}  // namespace

// The options, video info and choice are references kept across a suspension, so the caller must
// hold them until the task ends. transcode_file does so by awaiting it at once.
Task<std::string> transcode_with_encoder(asio::io_context& io, std::string input_path,
                                         const TranscodeOptions& options, const VideoInfo& video_info,
                                         double duration, const EncoderChoice& choice) {
  const std::string output_path = transcoded_output_path(input_path).string();
  MovieRun run;
  run.argv = build_transcode_arguments(config::get_settings().ffmpeg_path, input_path, output_path, options,
                                       video_info, choice, get_cpu_threads());
  // Joined for the log and console alone. Arguments are not quoted in it, so a path with spaces
  // reads differently here than in run.argv, which is what gets run.
  const std::string command = fmt::format("{}", fmt::join(run.argv, " "));
  LOG_INFO(ffmpeg_log(), "FFmpeg command: {}", command);
  std::cout << "FFmpeg command: " << command << std::endl;

  run.output_path = output_path;
  run.expected_duration = duration;
  run.progress = options.progress_callback;
  run.tail_lines = STDERR_TAIL_LINES;
  run.on_notable_line = [](const std::string& line) { std::cout << "FFmpeg: " << line << std::endl; };
  co_await run_ffmpeg_to_movie(io, std::move(run), check_video_run);
  co_return output_path;
}

Task<std::string> transcode_file(asio::io_context& io, std::string input_path, TranscodeOptions options) {
  if (!ffmpeg_usable()) throw FileNotFoundFailure("FFmpeg not found");
  std::error_code ec;
  if (!fs::exists(platform::path_from_utf8(input_path), ec))
    throw FileNotFoundFailure("Input file not found: " + input_path);

  const VideoInfo video_info = co_await get_video_info(io, input_path);
  const double duration = video_info.duration.value_or(0.0);
  // The global setting can switch tone mapping off but not on. The options were taken by value, so
  // the change stays within this call.
  if (!config::get_settings().tone_maps_hdr()) options.hdr_tone_mapping = false;
  // Awaited once before the loop, so it has finished before any attempt builds its filter chain.
  if (options.hdr_tone_mapping) co_await ensure_sdr_lut(classify_colour(video_info));

  std::vector<std::string> failed;
  // A round ends in one of three ways: it returns the movie, it throws, or it adds its encoder to
  // failed and goes on. After h264_nvenc fails, the next detection receives a list with that name
  // in it.
  for (int attempt = 1; attempt <= MAX_FALLBACK_ATTEMPTS; ++attempt) {
    EncoderDescription description;
    if (options.force_cpu) {
      LOG_INFO(ffmpeg_log(), "Forcing CPU encoding (libx264)");
      description = cpu_encoder_result(false);
    } else {
      description = co_await detect_gpu(io, failed);
    }
    const EncoderChoice choice = choice_of(description);
    LOG_INFO(ffmpeg_log(), "[Attempt {}/{}] Using encoder: {} (GPU: {})", attempt, MAX_FALLBACK_ATTEMPTS,
             choice.encoder, gpu_label(choice.gpu_type));
    std::cout << "Using encoder: " << choice.encoder << " (GPU: " << gpu_label(choice.gpu_type) << ")"
              << std::endl;

    std::string message;
    std::optional<std::string> output;
    try {
      output = co_await transcode_with_encoder(io, input_path, options, video_info, duration, choice);
      LOG_INFO(ffmpeg_log(), "Transcoding completed successfully with {}", choice.encoder);
    } catch (const RuntimeFailure& e) {
      message = e.what();
      LOG_ERROR(ffmpeg_log(), "Encoder {} failed: {}", choice.encoder, message);
      // Either sign is enough to go on: the message looks like a hardware fault, or detection knew
      // of a further encoder. A failure of libx264 is rethrown at once, so with force_cpu there is
      // one attempt.
      const bool may_fall_back =
          choice.encoder != CPU_ENCODER && (is_hwaccel_error(message) || description.fallback_available);
      if (!may_fall_back) throw;
    }
    // Outside the try block, so a movie that fails this check ends the call with that error and
    // does not start another encoder.
    if (output) {
      // Exit code 0 is not proof: the movie must be there in full.
      co_await check_transcoded_movie(io, *output, duration, video_info.fps);
      co_return *output;
    }
    failed.push_back(choice.encoder);
    LOG_WARNING(ffmpeg_log(), "Hardware encoder {} failed, trying fallback...", choice.encoder);
    std::cout << "Hardware encoder " << choice.encoder << " failed, trying next encoder..." << std::endl;
    // Takes the listener back to zero, since the next encoder starts the movie from its beginning.
    if (options.progress_callback) options.progress_callback(0, 0.0, NO_ETA);
  }
  // Reached when each attempt failed on a hardware encoder, because libx264 leaves the loop by
  // returning or throwing.
  std::vector<std::string> tried = failed;
  tried.push_back(CPU_ENCODER);
  throw RuntimeFailure(fmt::format("Transcoding failed after {} attempts. Tried encoders: {}",
                                   MAX_FALLBACK_ATTEMPTS, fmt::join(tried, ", ")));
}

}  // namespace vexmoor::transcoder
