// Probing a sequence: its sample frame's size, pixel format and bit depth,
// from ffprobe, or from OpenEXR for EXR frames (with their layers), then
// what the frames' headers add. Never throws: a failed probe is logged.
#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "platform/system.hpp"
#include "sequence/exr_feed.hpp"
#include "sequence/frame_headers.hpp"
#include "sequence/logs.hpp"
#include "sequence/sequence_transcode.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "transcoder/process.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::sequence {

using transcoder::contains;
using transcoder::to_lower_ascii;

int bit_depth_from_pixel_format(std::string_view pixel_format) {
  const std::string name = to_lower_ascii(pixel_format);
  if (contains(name, "16") || contains(name, "half")) return 16;
  if (contains(name, "32") || contains(name, "float")) return 32;
  if (contains(name, "10")) return 10;
  if (contains(name, "12")) return 12;
  return 8;
}

namespace {

// A size member as Json::value reads it, refusing a decimal outside the
// 64-bit range (whose conversion would be undefined).
std::int64_t size_member(const Json& stream, const char* key) {
  if (const auto it = stream.find(key); it != stream.end() && it->is_number_float()) {
    const double number = it->get<double>();
    if (!(number >= -0x1p63 && number < 0x1p63)) throw std::runtime_error(std::string("invalid ") + key);
  }
  return stream.value(key, std::int64_t{0});
}

// EXR frames are read by the service: their header says what a job needs.
Task<void> probe_exr_sequence(SequenceInfo& sequence) {
  try {
    auto inspecting = run_blocking(
        [path = sequence.sample_path] { return inspect_exr_frame(platform::path_from_utf8(path)); });
    const ExrFrameInfo info = co_await std::move(inspecting);
    describe_exr_sequence(info, sequence);
    LOG_INFO(sequence_log(), "Probed: {}x{} pix_fmt={} bit_depth={}", sequence.width, sequence.height,
             sequence.pixel_format, sequence.bit_depth);
  } catch (const std::exception& e) {
    LOG_ERROR(sequence_log(), "Failed to probe sequence: {}", e.what());
    // The request and the job refuse such frames by name.
    const std::int64_t number =
        sequence.frames.empty() ? sequence.frame_range.first : sequence.frames.front().number;
    sequence.error = unreadable_frame({number, sequence.sample_path}, e.what());
  }
}

}  // namespace

void describe_exr_sequence(const ExrFrameInfo& info, SequenceInfo& sequence) {
  sequence.width = info.width;
  sequence.height = info.height;
  // What the service hands on from such frames, in FFmpeg's names.
  sequence.pixel_format = info.luminance ? "grayf32le" : info.alpha ? "gbrapf32le" : "gbrpf32le";
  sequence.bit_depth = info.pixel_type == "half" ? 16 : 32;
  sequence.codec_name = "exr";
  sequence.layers = info.layers;
}

void read_probe_reply(std::string_view ffprobe_json, SequenceInfo& sequence) {
  const Json reply = Json::parse(ffprobe_json);
  const auto streams = reply.find("streams");
  if (streams != reply.end() && streams->is_array() && !streams->empty()) {
    const Json& stream = streams->front();
    sequence.width = size_member(stream, "width");
    sequence.height = size_member(stream, "height");
    sequence.pixel_format = stream.value("pix_fmt", std::string());
    // A frame found but of no codec this FFmpeg knows comes without a name.
    sequence.codec_name = stream.value("codec_name", std::string("unknown"));
    std::int64_t bits = 0;
    const auto raw = stream.find("bits_per_raw_sample");
    if (raw != stream.end() && !raw->is_null()) {
      if (raw->is_number_integer()) {
        bits = raw->get<std::int64_t>();
      } else {
        const std::string& text = raw->get_ref<const std::string&>();
        if (!text.empty()) {
          const auto number = transcoder::parse_whole_number(text);
          if (!number) throw std::runtime_error("invalid bits_per_raw_sample: " + text);
          bits = *number;
        }
      }
    }
    sequence.bit_depth =
        bits != 0 ? static_cast<int>(bits) : bit_depth_from_pixel_format(sequence.pixel_format);
  }
}

Task<void> probe_sequence(asio::io_context& io, SequenceInfo& sequence) {
  if (decoded_by_service(sequence)) {
    co_await probe_exr_sequence(sequence);
    if (!sequence.error) co_await read_frame_facts_off_loop(sequence);  // empty frames, named
    co_return;
  }
  try {
    transcoder::ProcessOptions options;
    options.argv = {transcoder::ffprobe_program(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                    "stream=width,height,pix_fmt,bits_per_raw_sample,codec_name", "-of", "json",
                    // The sample is one file: a "%" in its folder's name is no number field.
                    "-f", "image2", "-pattern_type", "none", sequence.sample_path};
    const transcoder::ProcessResult result = co_await transcoder::run_process(io, std::move(options));
    read_probe_reply(result.stdout_text, sequence);
    LOG_INFO(sequence_log(), "Probed: {}x{} pix_fmt={} bit_depth={}", sequence.width, sequence.height,
             sequence.pixel_format, sequence.bit_depth);
  } catch (const std::exception& e) {
    LOG_ERROR(sequence_log(), "Failed to probe sequence: {}", e.what());
  }
  co_await read_frame_facts_off_loop(sequence);  // what the headers say beyond ffprobe; never throws
}

}  // namespace vexmoor::sequence
