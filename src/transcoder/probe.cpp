/*
 * Asks ffprobe about a media file and turns its answer into typed records. Each get_ function
 * builds a command line, awaits the process and converts the text it printed; the two JSON answers
 * first pass through parse_output, which settles the shape of "format" and "streams". Below that
 * level, helpers throw on values that do not convert, and the get_ functions catch this, print one
 * line and return defaults. The parse_ functions have no such catch, so direct callers get the
 * exception.
 */
#include "transcoder/probe.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "transcoder/colour.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "transcoder/process.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::transcoder {
namespace {

using Json = config::Json;

constexpr double DEFAULT_FPS = 24.0;
// What parse_media_metadata reads from a stream has to be asked for here; a name left out looks
// like an absent field and silently gives its default.
constexpr const char* METADATA_STREAM_ENTRIES =
    "width,height,r_frame_rate,codec_name,bit_rate,pix_fmt,color_space,color_primaries,color_transfer,nb_"
    "frames,"
    "sample_rate,channels,codec_type";

// Tool output goes to the console only: a failed probe is not worth a log
// record, and the caller goes on with defaults anyway.
void report_failure(std::string_view what, const std::exception& e) {
  std::cout << "Failed to get " << what << ": " << e.what() << std::endl;
}

// ffprobe writes most numbers as JSON text; both forms are accepted.
std::int64_t whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (value.is_number_float()) {
    // Outside the 64-bit range the conversion is undefined: no whole number.
    const double number = std::trunc(value.get<double>());
    // The upper bound is exclusive because 2^63 itself fits a double but not an int64. NaN fails
    // both comparisons, so it also ends at the throw below.
    if (number >= -0x1p63 && number < 0x1p63) return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    if (auto number = parse_whole_number(value.get_ref<const std::string&>())) return *number;
  }
  throw std::runtime_error(fmt::format("not a whole number: {}", value.dump()));
}

// Text that does not parse throws rather than giving 0, which lets the caller fall back to its
// whole set of defaults.
double decimal(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto number = parse_decimal(value.get_ref<const std::string&>())) return *number;
  }
  throw std::runtime_error(fmt::format("not a number: {}", value.dump()));
}

// A value that is not text comes back as its JSON form, so the number 8 gives "8".
std::string text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The result points into `object` and is valid only as long as that lives unchanged; a missing key
// gives null.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member that counts only when present and not empty text.
const Json* non_empty_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty())) {
    return nullptr;
  }
  return value;
}

// The fallback covers a missing key only; a key that is present with a value that does not convert
// throws.
std::int64_t whole_or(const Json& object, const char* key, std::int64_t fallback) {
  const Json* value = member(object, key);
  return value ? whole_number(*value) : fallback;
}

// As in whole_or, only a missing key gives the fallback: text that is present but empty is
// returned empty.
std::string text_or(const Json& object, const char* key, std::string fallback) {
  const Json* value = member(object, key);
  return value ? text(*value) : fallback;
}

// `whole_fallback` is set only when a fraction has no usable denominator; it becomes
// VideoInfo::fps_is_whole.
struct FrameRate {
  double value;
  bool whole_fallback;
};

// "num/den", or a plain decimal; a denominator of 0 or less gives 24.
FrameRate frame_rate(const std::string& rate, bool empty_gives_default) {
  // "30000/1001" gives about 29.97, "25" gives 25 and "0/0" gives the fallback 24. A second slash,
  // or a part that is not a number, throws.
  const auto slash = rate.find('/');
  if (slash == std::string::npos) {
    // Only parse_media_metadata accepts an empty rate; for parse_video_info it is an error.
    if (rate.empty() && empty_gives_default) return {DEFAULT_FPS, false};
    if (auto value = parse_decimal(rate)) return {*value, false};
    throw std::runtime_error(fmt::format("not a frame rate: '{}'", rate));
  }
  if (rate.find('/', slash + 1) != std::string::npos) {
    throw std::runtime_error(fmt::format("not a frame rate: '{}'", rate));
  }
  const auto numerator = parse_decimal(rate.substr(0, slash));
  const auto denominator = parse_decimal(rate.substr(slash + 1));
  if (!numerator || !denominator) throw std::runtime_error(fmt::format("not a frame rate: '{}'", rate));
  // Written as a negated test so that a NaN denominator would take the fallback too.
  if (!(*denominator > 0)) return {DEFAULT_FPS, true};
  return {*numerator / *denominator, false};
}

// The quarter turns a player applies: the display matrix's rotation, else
// the older "rotate" tag. Phones store every portrait clip this way.
bool turned_sideways(const Json& stream) {
  std::optional<double> degrees;
  if (const Json* side_data = member(stream, "side_data_list"); side_data && side_data->is_array()) {
    for (const Json& entry : *side_data) {
      const Json* rotation = entry.is_object() ? non_empty_member(entry, "rotation") : nullptr;
      if (rotation) {
        // The first entry with a rotation decides; later ones are not read.
        degrees = decimal(*rotation);
        break;
      }
    }
  }
  if (!degrees) {
    const Json* tags = member(stream, "tags");
    const Json* rotate = tags && tags->is_object() ? non_empty_member(*tags, "rotate") : nullptr;
    if (rotate) degrees = decimal(*rotate);
  }
  // llround has no defined result for infinity or NaN, so these count as not turned.
  if (!degrees || !std::isfinite(*degrees)) return false;
  // Rounds to the nearest quarter turn: -90 gives -1 and 270 gives 3, both sideways, while 180
  // gives 2 and is not. The remainder of a negative odd number is -1, hence the comparison with 0
  // and not with 1.
  const long long quarter = std::llround(*degrees / 90.0);
  return quarter % 2 != 0;
}

// Once parse_output has returned, `format` is an object and `streams` an array, so readers need
// not test that again. The entries of `streams` are still unchecked.
struct ProbeOutput {
  Json format;
  Json streams;
};

ProbeOutput parse_output(std::string_view ffprobe_json) {
  const Json data = Json::parse(decode_utf8_lossy(ffprobe_json));
  if (!data.is_object()) throw std::runtime_error("ffprobe output is not a JSON object");
  // A missing section stays empty and is no error; a section of the wrong type throws below.
  ProbeOutput output{Json::object(), Json::array()};
  if (const Json* format = member(data, "format")) output.format = *format;
  if (const Json* streams = member(data, "streams")) output.streams = *streams;
  if (!output.format.is_object()) throw std::runtime_error("ffprobe \"format\" is not an object");
  if (!output.streams.is_array()) throw std::runtime_error("ffprobe \"streams\" is not a list");
  return output;
}

// Returns stdout whatever the exit code was; callers judge the run by whether that text parses.
Task<std::string> run_ffprobe(asio::io_context& io, std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.keep_stderr = false;  // drained, never used
  ProcessResult result = co_await run_process(io, std::move(options));
  co_return std::move(result.stdout_text);
}

// Size, codec, colour tags and bit depth stay unset, so a reader can tell them from probed values.
VideoInfo fallback_video_info() {
  VideoInfo info;
  info.duration = 0;
  info.width = 0;
  info.height = 0;
  info.fps = DEFAULT_FPS;
  info.fps_is_whole = true;
  info.pix_fmt = "yuv420p";
  return info;
}

}  // namespace

// An SDR source still gets the "hdr" key, with null as its value.
config::Json MediaMetadata::to_json() const {
  Json json = Json::object();
  json["width"] = width;
  json["height"] = height;
  json["fps"] = fps;
  json["duration"] = duration;
  json["size"] = size;
  json["codec"] = codec;
  json["bit_rate"] = bit_rate;
  json["pixel_format"] = pixel_format;
  json["color_space"] = color_space;
  json["audio_codec"] = audio_codec;
  json["audio_sample_rate"] = audio_sample_rate;
  json["audio_channels"] = audio_channels;
  json["is_image_sequence"] = is_image_sequence;
  json["frame_count"] = frame_count;
  json["format"] = format;
  json["hdr"] = hdr ? Json(*hdr) : Json(nullptr);
  return json;
}

// Looks at the text alone and never at the disk. "%0" is there for padded forms such as "%04d",
// which do not contain "%d".
bool is_frame_pattern(std::string_view path) {
  return contains(path, "%d") || contains(path, "%0");
}

VideoInfo parse_video_info(std::string_view ffprobe_json) {
  const ProbeOutput output = parse_output(ffprobe_json);
  VideoInfo info;
  const Json* duration = member(output.format, "duration");
  info.duration = duration ? decimal(*duration) : 0.0;
  info.size = whole_or(output.format, "size", 0);
  if (!output.streams.empty()) {
    // get_video_info asks for "v:0" only, so the first entry is the video stream; the codec type
    // is not checked here.
    const Json& stream = output.streams.front();
    if (!stream.is_object()) throw std::runtime_error("ffprobe stream is not an object");
    info.width = whole_or(stream, "width", 0);
    info.height = whole_or(stream, "height", 0);
    // Sizes are those displayed: FFmpeg turns the frames before any filter.
    if (turned_sideways(stream)) std::swap(info.width, info.height);
    info.codec = text_or(stream, "codec_name", "");
    info.pix_fmt = text_or(stream, "pix_fmt", "yuv420p");
    // A missing rate is read as "24/1", which gives 24 with fps_is_whole false; "0/0" gives 24
    // with it true.
    const FrameRate rate = frame_rate(text_or(stream, "r_frame_rate", "24/1"), false);
    info.fps = rate.value;
    info.fps_is_whole = rate.whole_fallback;
    // Turns an empty or null tag into an absent one, so a set colour field always holds text.
    const auto tag = [&](const char* key) -> std::optional<std::string> {
      const Json* value = non_empty_member(stream, key);
      return value ? std::optional<std::string>(text(*value)) : std::nullopt;
    };
    info.color_transfer = tag("color_transfer");
    info.color_primaries = tag("color_primaries");
    info.color_space = tag("color_space");
    // Often "N/A" or absent (HEVC): the pixel format then tells.
    const Json* raw_bits = non_empty_member(stream, "bits_per_raw_sample");
    std::optional<std::int64_t> bits;
    // Text that is no number, such as "N/A", leaves `bits` empty instead of throwing, unlike the
    // other numeric fields.
    if (raw_bits && raw_bits->is_string()) bits = parse_whole_number(raw_bits->get_ref<const std::string&>());
    if (raw_bits && raw_bits->is_number_integer()) bits = raw_bits->get<std::int64_t>();
    // `pix_fmt` was set above, if only to its default, so the dereference holds.
    info.bit_depth = bit_depth_of(*info.pix_fmt, bits);
  }
  return info;
}

MediaMetadata parse_media_metadata(std::string_view ffprobe_json, bool is_image_sequence) {
  const ProbeOutput output = parse_output(ffprobe_json);
  MediaMetadata metadata;
  metadata.is_image_sequence = is_image_sequence;
  // Both point into output.streams, which stays unchanged until the function returns.
  const Json* video = nullptr;
  const Json* audio = nullptr;
  for (const Json& stream : output.streams) {
    if (!stream.is_object()) throw std::runtime_error("ffprobe stream is not an object");
    const std::string type = text_or(stream, "codec_type", "");
    // The first stream of each type wins, so a second audio track does not replace the first.
    if (type == "video" && !video) video = &stream;
    if (type == "audio" && !audio) audio = &stream;
  }
  // Without a video stream the first stream stands in (an audio file's
  // codec still tells the media service something).
  if (!video && !output.streams.empty()) video = &output.streams.front();

  metadata.size = whole_or(output.format, "size", 0);
  metadata.format = text_or(output.format, "format_name", "");
  if (video) {
    metadata.width = whole_or(*video, "width", 0);
    metadata.height = whole_or(*video, "height", 0);
    metadata.codec = text_or(*video, "codec_name", "");
    metadata.pixel_format = text_or(*video, "pix_fmt", "");
    const std::string space = text_or(*video, "color_space", "");
    const std::string primaries = text_or(*video, "color_primaries", "");
    // A transfer tag alone gives no colour space text; the space or the primaries must be known.
    if (!space.empty() || !primaries.empty()) {
      const std::string joined =
          fmt::format("{}/{}/{}", space, primaries, text_or(*video, "color_transfer", ""));
      // Trims the slashes that empty parts leave at the ends: "bt709/bt709/" gives "bt709/bt709",
      // and "/bt2020/smpte2084" gives "bt2020/smpte2084". An empty middle part keeps both its
      // slashes.
      const auto first = joined.find_first_not_of('/');
      if (first != std::string::npos)
        metadata.color_space = joined.substr(first, joined.find_last_not_of('/') + 1 - first);
    }
    // Only the transfer tag comes from the file; the primaries are passed as unknown and the depth
    // as a fixed 8.
    metadata.hdr = hdr_label(classify_colour(text_or(*video, "color_transfer", ""), std::nullopt, 8));
    metadata.fps = frame_rate(text_or(*video, "r_frame_rate", "24/1"), true).value;
    const Json* bit_rate = non_empty_member(*video, "bit_rate");
    // The stream's own rate is preferred; the container's, which covers all its streams, is used
    // when the stream states none.
    if (!bit_rate) bit_rate = non_empty_member(output.format, "bit_rate");
    if (bit_rate) metadata.bit_rate = whole_number(*bit_rate);
    if (const Json* frames = non_empty_member(*video, "nb_frames"))
      metadata.frame_count = whole_number(*frames);
  }
  // Empty or null text leaves 0.0 here, whereas parse_video_info would throw on it.
  if (const Json* duration = non_empty_member(output.format, "duration"))
    metadata.duration = decimal(*duration);
  if (audio) {
    metadata.audio_codec = text_or(*audio, "codec_name", "");
    if (const Json* rate = non_empty_member(*audio, "sample_rate"))
      metadata.audio_sample_rate = whole_number(*rate);
    if (const Json* channels = non_empty_member(*audio, "channels"))
      metadata.audio_channels = whole_number(*channels);
  }
  return metadata;
}

Task<double> get_video_duration(asio::io_context& io, std::string input_path) {
  try {
    // These output options strip the section wrapper and the key, so stdout is the bare number and
    // needs no JSON parsing.
    std::vector<std::string> argv{ffprobe_program_if_exists(),
                                  "-v",
                                  "error",
                                  "-show_entries",
                                  "format=duration",
                                  "-of",
                                  "default=noprint_wrappers=1:nokey=1",
                                  path_argument(input_path)};
    const std::string output = co_await run_ffprobe(io, std::move(argv));
    const std::string value(trim(decode_utf8_lossy(output)));
    const auto seconds = parse_decimal(value);
    // Empty output ends here as well, and so becomes the 0.0 below.
    if (!seconds) throw std::runtime_error(fmt::format("could not convert '{}' to a number", value));
    co_return *seconds;
  } catch (const std::exception& e) {
    report_failure("video duration", e);
  }
  co_return 0.0;
}

Task<VideoInfo> get_video_info(asio::io_context& io, std::string input_path) {
  try {
    // The rotation is asked for in both its forms, side data and tag, because turned_sideways
    // needs one of them to swap width and height.
    std::vector<std::string> argv{
        ffprobe_program(),
        "-v",
        "error",
        "-select_streams",
        "v:0",
        "-show_entries",
        "stream=width,height,r_frame_rate,codec_name,pix_fmt,color_transfer,color_primaries,color_space,"
        "bits_per_raw_sample:stream_side_data=rotation:"
        "stream_tags=rotate",
        "-show_entries",
        "format=duration,size",
        "-of",
        "json",
        path_argument(input_path)};
    const std::string output = co_await run_ffprobe(io, std::move(argv));
    co_return parse_video_info(output);
  } catch (const std::exception& e) {
    // Nothing parsed so far is kept: one bad value replaces the whole answer with the fallback.
    report_failure("video info", e);
  }
  co_return fallback_video_info();
}

Task<MediaMetadata> get_media_metadata(asio::io_context& io, std::string input_path) {
  // Worked out before the try block, so the record returned after a failure still carries the
  // right flag.
  const bool image_sequence = is_frame_pattern(input_path);
  try {
    std::vector<std::string> argv{ffprobe_program(),
                                  "-v",
                                  "error",
                                  "-show_entries",
                                  std::string("stream=") + METADATA_STREAM_ENTRIES,
                                  "-show_entries",
                                  "format=duration,size,bit_rate,format_name",
                                  "-of",
                                  "json",
                                  path_argument(input_path)};
    const std::string output = co_await run_ffprobe(io, std::move(argv));
    co_return parse_media_metadata(output, image_sequence);
  } catch (const std::exception& e) {
    report_failure("media metadata", e);
  }
  MediaMetadata defaults;
  defaults.is_image_sequence = image_sequence;
  co_return defaults;
}

}  // namespace vexmoor::transcoder
