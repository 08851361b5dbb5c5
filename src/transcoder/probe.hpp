#pragma once
// Three ffprobe questions about a media file: its duration, the facts the
// video transcoder needs, and the metadata record sent with every uploaded
// asset. No probe throws: a probe that cannot run or parse prints one line on
// standard output (not the log) and returns defaults, so the work goes on
// with guesses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "config/settings.hpp"

namespace vexmoor::transcoder {

// Result of get_video_info. After a successful parse `duration` and `size`
// are set, the stream fields only when there is a video stream; the fallback
// after a failure holds duration 0, width 0, height 0, fps 24 and pix_fmt
// "yuv420p". Readers must allow for any field being absent.
struct VideoInfo {
  std::optional<double> duration;    // seconds
  std::optional<std::int64_t> size;  // bytes
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> codec;
  std::optional<std::string> pix_fmt;
  std::optional<double> fps;
  // `fps` is the whole-number fallback 24 (no usable rate), which writes as
  // "24" where a measured rate writes as a decimal ("25.0").
  bool fps_is_whole = false;
  // Colour tags as ffprobe names them ("smpte2084", "bt2020", "bt2020nc").
  std::optional<std::string> color_transfer;
  std::optional<std::string> color_primaries;
  std::optional<std::string> color_space;
  std::optional<int> bit_depth;
};

// Result of get_media_metadata; sent to the media service as an asset's
// metadata, so names and types are part of that contract.
struct MediaMetadata {
  std::int64_t width = 0;
  std::int64_t height = 0;
  double fps = 24.0;
  double duration = 0.0;  // seconds
  std::int64_t size = 0;  // bytes
  std::string codec;
  std::int64_t bit_rate = 0;  // bits per second
  std::string pixel_format;
  std::string color_space;  // "space/primaries/transfer", outer "/" removed
  std::string audio_codec;
  std::int64_t audio_sample_rate = 0;
  std::int64_t audio_channels = 0;
  bool is_image_sequence = false;  // the path holds "%d" or "%0"
  std::int64_t frame_count = 0;
  std::string format;
  std::optional<std::string> hdr;  // "pq", "hlg", or null for SDR

  // Every key, in the order the media service receives them.
  config::Json to_json() const;
};

// Seconds of the container's duration; 0.0 when it cannot be read.
Task<double> get_video_duration(asio::io_context& io, std::string input_path);

// Duration, size and the first video stream's facts.
Task<VideoInfo> get_video_info(asio::io_context& io, std::string input_path);

// The full metadata record; `input_path` may be a frame pattern ("%04d").
Task<MediaMetadata> get_media_metadata(asio::io_context& io, std::string input_path);

// Parses the JSON that get_video_info's ffprobe call prints; throws
// std::runtime_error on output that is not JSON or values that do not convert.
VideoInfo parse_video_info(std::string_view ffprobe_json);

// Parses the JSON that get_media_metadata's ffprobe call prints; throws like
// parse_video_info.
MediaMetadata parse_media_metadata(std::string_view ffprobe_json, bool is_image_sequence);

// True when a path is a printf-style frame pattern ("%d", "%04d").
bool is_frame_pattern(std::string_view path);

}  // namespace vexmoor::transcoder
