#include "sequence/sequence_transcode.hpp"

#include <locale.h>
#include <clocale>
#include <cwctype>
#include <deque>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/working_files.hpp"
#include "sequence/filter_graph.hpp"
#include "sequence/gap_fill.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "transcoder/process.hpp"
#include "transcoder/progress_stream.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;
using transcoder::contains;
using transcoder::decimal_text;
using transcoder::to_lower_ascii;

const auto& log() {
  static const auto logger = logging::get("transcoder.image_sequence");
  return logger;
}

const std::string RULE(60, '=');
constexpr std::size_t STDERR_TAIL_LINES = 30;
constexpr std::size_t STDERR_QUOTED_CHARS = 500;
constexpr std::size_t MAX_CONTAINER_LENGTH = 16;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Letters and digits of any script count as word characters, as in the
// folder names artists write.
bool is_word_code_point(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return true;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// The next code point of UTF-8 text; invalid bytes come out as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int extra = lead < 0x80           ? 0
              : (lead >> 5) == 0x6  ? 1
              : (lead >> 4) == 0xE  ? 2
              : (lead >> 3) == 0x1E ? 3
                                    : -1;
  if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return c;
}

// Every run of non-word characters becomes one underscore.
std::string safe_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t begin = i;
    const char32_t c = next_code_point(name, i);
    if (c != 0xFFFD && is_word_code_point(c)) {
      out.append(name.substr(begin, i - begin));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

void check_container(const std::string& container) {
  const bool plain =
      !container.empty() && container.size() <= MAX_CONTAINER_LENGTH &&
      std::all_of(container.begin(), container.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  if (!plain)
    throw InvalidValueFailure(
        fmt::format("Invalid container: \"{}\" is not a file extension such as mp4 or mov", container));
}

bool audio_used(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings) {
  return settings.use_audio && !sequence.audio_tracks.empty();
}

std::string join_args(const std::vector<std::string>& args) {
  return fmt::format("{}", fmt::join(args, " "));
}

}  // namespace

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

}  // namespace

void read_probe_reply(std::string_view ffprobe_json, SequenceInfo& sequence) {
  const Json reply = Json::parse(ffprobe_json);
  const auto streams = reply.find("streams");
  if (streams != reply.end() && streams->is_array() && !streams->empty()) {
    const Json& stream = streams->front();
    sequence.width = size_member(stream, "width");
    sequence.height = size_member(stream, "height");
    sequence.pixel_format = stream.value("pix_fmt", std::string());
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
  try {
    transcoder::ProcessOptions options;
    options.argv = {transcoder::ffprobe_program(),
                    "-v",
                    "error",
                    "-select_streams",
                    "v:0",
                    "-show_entries",
                    "stream=width,height,pix_fmt,bits_per_raw_sample,codec_name",
                    "-of",
                    "json",
                    sequence.sample_path};
    const transcoder::ProcessResult result = co_await transcoder::run_process(io, std::move(options));
    read_probe_reply(result.stdout_text, sequence);
    LOG_INFO(log(), "Probed: {}x{} pix_fmt={} bit_depth={}", sequence.width, sequence.height,
             sequence.pixel_format, sequence.bit_depth);
  } catch (const std::exception& e) {
    LOG_ERROR(log(), "Failed to probe sequence: {}", e.what());
  }
}

std::vector<std::string> build_input_args(const SequenceInfo& sequence,
                                          const SequenceTranscodeSettings& settings,
                                          std::int64_t start_frame) {
  std::vector<std::string> args;
  const bool gamma_applies = settings.apply_gamma.value_or(sequence.is_linear) && sequence.is_linear;
  if (gamma_applies) args.insert(args.end(), {"-gamma", decimal_text(settings.gamma)});
  args.insert(args.end(), {"-start_number", std::to_string(start_frame)});
  args.insert(args.end(), {"-framerate", decimal_text(settings.fps)});
  return args;
}

fs::path build_output_path(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings) {
  const fs::path folder(sequence.directory);
  const std::string name = safe_name(folder.filename().string());
  const bool mov = starts_with(settings.codec, "prores") || settings.codec == "dnxhd";
  if (!mov) check_container(settings.container);
  const std::string ext = mov ? "mov" : settings.container;
  fs::path candidate = folder / fmt::format("_{}_video.{}", name, ext);
  std::error_code ec;
  for (int counter = 1; fs::exists(fs::symlink_status(candidate, ec)); ++counter)
    candidate = folder / fmt::format("_{}_video_{}.{}", name, counter, ext);
  return candidate;
}

Task<std::string> transcode_image_sequence(asio::io_context& io, const SequenceInfo& sequence,
                                           const SequenceTranscodeSettings& settings,
                                           std::optional<std::string> output_path,
                                           transcoder::ProgressCallback progress_callback) {
  const std::string ffmpeg = transcoder::require_ffmpeg();
  if (!(settings.fps > 0.0))
    throw InvalidValueFailure(fmt::format("Invalid frame rate: {}", decimal_text(settings.fps)));
  check_container(settings.container);
  if (!output_path) output_path = build_output_path(sequence, settings).string();

  const std::int64_t start_frame = settings.start_frame.value_or(sequence.frame_range.first);
  const std::int64_t end_frame = settings.end_frame.value_or(sequence.frame_range.last);
  const std::int64_t total_frames = end_frame - start_frame + 1;
  const double expected_duration = static_cast<double>(total_frames) / settings.fps;

  LOG_INFO(log(), "{}", RULE);
  LOG_INFO(log(), "Image Sequence Transcode");
  LOG_INFO(log(), "  Input:  {}", sequence.pattern_abs);
  LOG_INFO(log(), "  Output: {}", *output_path);
  LOG_INFO(log(), "  Frames: {}-{} ({} frames)", start_frame, end_frame, total_frames);
  LOG_INFO(log(), "  FPS:    {}", decimal_text(settings.fps));
  LOG_INFO(log(), "  Codec:  {}", settings.codec);
  LOG_INFO(log(), "  Color:  {} → {}", sequence.color_space, settings.color_trc);
  if (sequence.frame_range.has_gaps())
    LOG_WARNING(log(), "  Missing frames: {}", sequence.frame_range.missing_count);
  LOG_INFO(log(), "{}", RULE);

  // FFmpeg's frame-pattern input ends at the first missing number, so a
  // range with holes reads from a folder of links that hold the last frame.
  std::optional<GapFill> gap_fill;
  std::string input = sequence.pattern_abs;
  if (range_has_gaps(sequence, start_frame, end_frame)) {
    const auto fill = [&sequence, start_frame, end_frame] {
      return GapFill::create(sequence, start_frame, end_frame);
    };
    auto filling = run_blocking(fill);
    gap_fill.emplace(co_await std::move(filling));
    input = gap_fill->pattern();
    LOG_WARNING(log(), "  Held frames: {} (each gap shows the frame before it)", gap_fill->held_frames());
  }

  std::vector<std::string> args{ffmpeg, "-y"};
  const auto input_args = build_input_args(sequence, settings, start_frame);
  args.insert(args.end(), input_args.begin(), input_args.end());
  args.insert(args.end(), {"-i", input});
  const bool with_audio = audio_used(sequence, settings);
  if (with_audio) {
    const AudioTrack& track = sequence.audio_tracks.front();
    if (settings.audio_offset != 0.0)
      args.insert(args.end(), {"-itsoffset", decimal_text(settings.audio_offset)});
    args.insert(args.end(), {"-i", track.path});
    LOG_INFO(log(), "  Audio:  {}", track.path);
  }
  if (settings.end_frame) args.insert(args.end(), {"-frames:v", std::to_string(total_frames)});
  const std::string filters = build_video_filters(sequence, settings);
  if (!filters.empty()) args.insert(args.end(), {"-vf", filters});
  const auto codec_args = build_codec_args(settings);
  args.insert(args.end(), codec_args.begin(), codec_args.end());
  const auto color_args = build_color_metadata_args(settings);
  args.insert(args.end(), color_args.begin(), color_args.end());
  if (with_audio) {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "320k", "-shortest"});
  } else {
    args.push_back("-an");
  }
  if (settings.container == "mp4") args.insert(args.end(), {"-movflags", "+faststart"});
  args.insert(args.end(), {"-progress", "pipe:1", "-stats_period", "0.5", *output_path});
  LOG_INFO(log(), "FFmpeg command: {}", join_args(args));

  auto stderr_lines = std::make_shared<std::deque<std::string>>();
  transcoder::ProcessOptions run_options;
  run_options.argv = std::move(args);
  run_options.on_stdout_line = transcoder::make_progress_stream_reader(expected_duration, progress_callback);
  run_options.keep_stdout = false;
  run_options.on_stderr_line = [stderr_lines](std::string_view raw) {
    std::string line(transcoder::trim(transcoder::decode_utf8_lossy(raw)));
    const std::string lower = to_lower_ascii(line);
    if (contains(lower, "error") || contains(lower, "warning")) LOG_WARNING(log(), "FFmpeg: {}", line);
    stderr_lines->push_back(std::move(line));
    if (stderr_lines->size() > STDERR_TAIL_LINES) stderr_lines->pop_front();
  };
  run_options.keep_stderr = false;
  run_options.stderr_lines_end_at_cr = false;

  // A failed run must not leave a partial movie beside the frames; an older
  // movie it never opened stays.
  const OutputWatch output(*output_path);
  const transcoder::ProcessResult run = co_await transcoder::run_process(io, std::move(run_options));
  if (gap_fill) {
    const auto remove = [&gap_fill] {
      gap_fill->remove();
      return true;
    };
    auto removal = run_blocking(remove);
    co_await std::move(removal);
  }
  if (run.exit_code != 0) {
    co_await remove_failed_output(output);
    const std::string tail = fmt::format("{}", fmt::join(*stderr_lines, "\n"));
    LOG_ERROR(log(), "Sequence transcode failed: {}", tail);
    throw RuntimeFailure(fmt::format("Image sequence transcode failed (exit {}): {}", run.exit_code,
                                     transcoder::utf8_prefix(tail, STDERR_QUOTED_CHARS)));
  }
  std::error_code ec;
  const auto size = fs::file_size(*output_path, ec);
  if (ec || size == 0) {
    co_await remove_failed_output(output);
    throw RuntimeFailure("Output file was not created or is empty");
  }
  if (progress_callback) progress_callback(100, 0.0, "00:00");
  LOG_INFO(log(), "Transcode complete: {} ({:.1f} MB)", *output_path, static_cast<double>(size) / 1048576.0);
  co_return *output_path;
}

}  // namespace vexmoor::sequence
