#pragma once
// Any input video to a web-playable MP4 (H.264 yuv420p, AAC stereo, index at
// the front, fitted inside a box), encoded with the encoder detection picks.
// A hardware encoder that fails at run time is dropped and the next one of
// the chain tried, ending with libx264. Loop thread only.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "transcoder/encoder_detection.hpp"
#include "transcoder/probe.hpp"
#include "transcoder/progress.hpp"

namespace vexmoor::transcoder {

struct TranscodeOptions {
  std::string preset = "medium";
  std::optional<int> crf;  // replaces the level's CRF when given
  int max_width = 1920;
  int max_height = 1080;
  ProgressCallback progress_callback;  // may be empty
  bool force_cpu = false;              // libx264 alone, no detection
  // HDR, BT.2020 and deeper-than-8-bit sources become 8-bit BT.709 SDR.
  bool hdr_tone_mapping = true;
};

// Converts `input_path` and gives the output path ("{name}_transcoded.mp4" in
// the temporary folder; the caller owns the file). Throws
// FileNotFoundFailure when FFmpeg or the input is missing and RuntimeFailure
// when encoding fails.
Task<std::string> transcode_file(asio::io_context& io, std::string input_path, TranscodeOptions options = {});

// One encoder's settings for one attempt, as detection describes them.
struct EncoderChoice {
  std::string encoder = "libx264";
  std::optional<std::string> hwaccel;
  std::optional<std::string> hwaccel_output_format;
  std::optional<std::string> gpu_type;
};

// One attempt with one encoder; gives the output path or throws
// RuntimeFailure ("FFmpeg error: ...", "Output file was not created",
// "Output file is empty").
Task<std::string> transcode_with_encoder(asio::io_context& io, std::string input_path,
                                         const TranscodeOptions& options, const VideoInfo& video_info,
                                         double duration, const EncoderChoice& choice);

// The output path of an input: "{file name without its last extension}_transcoded.mp4"
// in the temporary folder.
std::filesystem::path transcoded_output_path(const std::string& input_path);

// The whole FFmpeg argument vector of one attempt.
std::vector<std::string> build_transcode_arguments(const std::string& ffmpeg_path,
                                                   const std::string& input_path,
                                                   const std::string& output_path,
                                                   const TranscodeOptions& options,
                                                   const VideoInfo& video_info, const EncoderChoice& choice,
                                                   int cpu_threads);

// Input options for hardware decoding; the GPU type and output format decide.
std::vector<std::string> build_hwaccel_input_flags(const std::optional<std::string>& hwaccel,
                                                   const std::optional<std::string>& hwaccel_output_format,
                                                   const std::optional<std::string>& gpu_type);

// The "-vf" chain of an attempt, empty when nothing applies. A size of 0 (not
// probed) never needs scaling.
std::string build_video_filters(int max_width, int max_height, const std::string& encoder,
                                const std::optional<std::string>& hwaccel,
                                const std::optional<std::string>& hwaccel_output_format,
                                const std::optional<std::string>& gpu_type, std::int64_t input_width,
                                std::int64_t input_height, const std::string& input_pix_fmt,
                                const std::string& sdr_conversion = "");

// The older single-purpose scale builder, kept for callers of its shape.
std::string build_scale_filter(int max_width, int max_height, const std::string& encoder,
                               const std::optional<std::string>& hwaccel, std::int64_t input_width,
                               std::int64_t input_height);

}  // namespace vexmoor::transcoder
