#include "sequence/sequence_transcode.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <deque>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/steady_timer.hpp>

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/working_files.hpp"
#include "platform/system.hpp"
#include "sequence/color_management.hpp"
#include "sequence/exr_feed.hpp"
#include "sequence/filter_graph.hpp"
#include "sequence/frame_headers.hpp"
#include "sequence/gap_fill.hpp"
#include "sequence/logs.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "transcoder/movie_check.hpp"
#include "transcoder/process.hpp"
#include "transcoder/progress_stream.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;
using transcoder::contains;
using transcoder::decimal_text;
using transcoder::to_lower_ascii;

const std::string RULE(60, '=');
constexpr std::size_t STDERR_TAIL_LINES = 30;
constexpr std::size_t STDERR_QUOTED_CHARS = 500;

// Letters and digits of any script count as word characters, as in the
// folder names artists write.
bool is_word_code_point(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  return platform::is_alphanumeric(c);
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

// EXR frames are read by the service: their header says what a job needs.
Task<void> probe_exr_sequence(SequenceInfo& sequence) {
  try {
    auto inspecting = run_blocking([path = sequence.sample_path] {
      return inspect_exr_frame(platform::path_from_utf8(path));
    });
    const ExrFrameInfo info = co_await std::move(inspecting);
    describe_exr_sequence(info, sequence);
    LOG_INFO(sequence_log(), "Probed: {}x{} pix_fmt={} bit_depth={}", sequence.width, sequence.height,
             sequence.pixel_format, sequence.bit_depth);
  } catch (const std::exception& e) {
    LOG_ERROR(sequence_log(), "Failed to probe sequence: {}", e.what());
    // The request and the job refuse such frames by name.
    const std::int64_t number = sequence.frames.empty() ? sequence.frame_range.first : sequence.frames.front().number;
    sequence.error = fmt::format("Frame {} ({}) cannot be read: {}", number,
                                 platform::path_from_utf8(sequence.sample_path).filename().string(), e.what());
  }
}

}  // namespace

void describe_exr_sequence(const ExrFrameInfo& info, SequenceInfo& sequence) {
  sequence.width = info.width;
  sequence.height = info.height;
  // What the service hands on from such frames, in FFmpeg's names.
  sequence.pixel_format = info.luminance ? "grayf32le" : "gbrapf32le";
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

std::vector<std::string> build_input_args(const SequenceInfo& sequence,
                                          const SequenceTranscodeSettings& settings,
                                          std::int64_t start_frame) {
  std::vector<std::string> args;
  // The EXR decoder turns linear light into display values itself; the chain
  // then converts only the matrix, so the transfer is applied exactly once.
  // A studio config's transform takes the frames as stored instead.
  if (sequence.is_linear && decoder_encodes_display(sequence) && !settings.ocio_config) {
    if (settings.apply_gamma.value_or(true)) {
      args.insert(args.end(), {"-gamma", decimal_text(settings.gamma)});
    } else if (!settings.lut_path || settings.lut_path->empty()) {
      args.insert(args.end(), {"-apply_trc", "bt709"});
    }
  }
  args.insert(args.end(), {"-start_number", std::to_string(start_frame)});
  args.insert(args.end(), {"-framerate", frame_rate_text(settings.fps)});
  return args;
}

std::string frame_rate_text(double fps) {
  for (const int base : {24, 30, 48, 60, 120}) {
    if (std::abs(fps - base * 1000.0 / 1001.0) < 0.0005) return fmt::format("{}/1001", base * 1000);
  }
  return decimal_text(fps);
}

fs::path build_output_path(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings) {
  const fs::path folder = platform::path_from_utf8(sequence.directory);
  const std::string name = safe_name(folder.filename().string());
  const bool mov = !uses_container(settings);
  if (!mov) check_container(settings.container);
  const std::string ext = mov ? "mov" : settings.container;
  fs::path candidate = folder / platform::path_from_utf8(fmt::format("_{}_video.{}", name, ext));
  std::error_code ec;
  for (int counter = 1; fs::exists(fs::symlink_status(candidate, ec)); ++counter)
    candidate = folder / platform::path_from_utf8(fmt::format("_{}_video_{}.{}", name, counter, ext));
  return candidate;
}

namespace {

// What the transcode prepared off the loop: its working folder with the
// frame links.
struct Prepared {
  WorkFolder folder;
  FrameLinks links;
};

// Shared between the loop, which notices a stop, and the helper thread
// that makes the links.
struct StopWatch {
  std::atomic<bool> stop{false};
  bool done = false;
};

constexpr std::chrono::milliseconds STOP_POLL{100};

Task<void> watch_for_stop(asio::io_context& io, std::shared_ptr<StopWatch> watch, StopCheck should_stop) {
  asio::steady_timer timer(io);
  while (!watch->done) {
    if (should_stop()) {
      watch->stop = true;
      co_return;
    }
    timer.expires_after(STOP_POLL);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<Prepared> prepare_working_files(asio::io_context& io, const SequenceInfo& sequence, std::int64_t start,
                                     std::int64_t end, StopCheck should_stop) {
  auto watch = std::make_shared<StopWatch>();
  if (should_stop) asio::co_spawn(io, watch_for_stop(io, watch, std::move(should_stop)), asio::detached);
  // The helper thread owns what it reads: a stop may end this coroutine first.
  const auto linked = std::make_shared<const SequenceInfo>(sequence);
  const auto prepare = [linked, start, end, watch] {
    Prepared made;
    made.folder = WorkFolder::create();
    made.links = link_frames(*linked, start, end, made.folder.path() / "frames", watch->stop);
    return made;
  };
  std::exception_ptr failure;
  Prepared prepared;
  try {
    auto preparing = run_blocking(prepare);
    prepared = co_await std::move(preparing);
  } catch (...) {
    failure = std::current_exception();
  }
  watch->done = true;
  if (failure) std::rethrow_exception(failure);
  co_return prepared;
}

// A studio config's display transform, baked for one transcode.
struct DisplayTransform {
  WorkFolder folder;
  std::string lut_path;
  ColorChoice choice;
};

// Resolving the names and baking read the config and write the LUT: both
// run on a helper thread, which owns copies of what it reads.
Task<DisplayTransform> bake_display_transform(const SequenceInfo& sequence,
                                              const SequenceTranscodeSettings& settings) {
  const auto bake = [config = *settings.ocio_config, frame = sequence.sample_path,
                     linear = sequence.is_linear, log = sequence.is_log,
                     request = ColorRequest{settings.input_color_space, settings.display, settings.view}] {
    DisplayTransform made;
    made.choice = resolve_color_choice(config, frame, linear, log, request);
    made.folder = WorkFolder::create();
    made.lut_path = bake_display_lut(made.choice, made.folder.path()).string();
    return made;
  };
  auto baking = run_blocking(bake);
  co_return co_await std::move(baking);
}

// What an EXR transcode needs before FFmpeg starts: the first frame's header
// (the picture's size, its layers) and, with a studio config, the display
// transform as a processor. Files are read on a helper thread.
struct ExrStart {
  std::shared_ptr<const ExrFeedPlan> plan;
  std::optional<ColorChoice> choice;
};

Task<ExrStart> prepare_exr_feed(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                                std::int64_t start, std::int64_t end) {
  auto prepare = [sequence, settings, start, end] {
    ExrStart made;
    std::shared_ptr<const DisplayProcessor> processor;
    if (settings.ocio_config) {
      made.choice = resolve_color_choice(*settings.ocio_config, sequence.sample_path, true, false,
                                         ColorRequest{settings.input_color_space, settings.display, settings.view});
      processor = make_display_processor(*made.choice);
    }
    const std::vector<Frame> shown = movie_frames(sequence, start, end);
    if (shown.empty()) throw RuntimeFailure(fmt::format("No frames between {} and {}", start, end));
    ExrFrameInfo first;
    try {
      first = inspect_exr_frame(platform::path_from_utf8(shown.front().path));
    } catch (const std::exception& e) {
      throw RuntimeFailure(fmt::format("Frame {} ({}) cannot be read: {}", shown.front().number,
                                       platform::path_from_utf8(shown.front().path).filename().string(), e.what()));
    }
    check_exr_layer(first, settings.layer);
    made.plan = std::make_shared<const ExrFeedPlan>(
        make_exr_feed_plan(sequence, settings, first, start, end, std::move(processor)));
    return made;
  };
  auto preparing = run_blocking(std::move(prepare));
  co_return co_await std::move(preparing);
}

// The chain's view of frames the service decoded: display-referred RGB, or
// linear floats for a user LUT. Premultiplication does not apply: EXR
// stores premultiplied colour already.
std::pair<SequenceInfo, SequenceTranscodeSettings> as_decoded(const SequenceInfo& sequence,
                                                             const SequenceTranscodeSettings& settings) {
  std::pair<SequenceInfo, SequenceTranscodeSettings> view{sequence, settings};
  view.first.is_linear = false;
  view.first.is_log = false;
  view.first.frames.clear();
  view.second.premultiply = false;
  return view;
}

// FFmpeg's own words for a failure: its error and fatal lines (the level tag
// removed), or the last lines when it wrote none.
std::string failure_cause(const std::deque<std::string>& errors, const std::deque<std::string>& tail) {
  return fmt::format("{}", fmt::join(errors.empty() ? tail : errors, "\n"));
}

std::optional<std::string> error_line(const std::string& line) {
  for (const std::string_view tag : {"[error] ", "[fatal] "}) {
    const std::size_t at = line.find(tag);
    if (at != std::string::npos) return line.substr(0, at) + line.substr(at + tag.size());
  }
  return std::nullopt;
}

}  // namespace

Task<std::string> transcode_image_sequence(asio::io_context& io, const SequenceInfo& sequence,
                                           const SequenceTranscodeSettings& settings,
                                           std::optional<std::string> output_path,
                                           transcoder::ProgressCallback progress_callback,
                                           StopCheck should_stop) {
  const std::string ffmpeg = transcoder::require_ffmpeg();
  if (const auto problems = settings_problems(settings); !problems.empty())
    throw InvalidValueFailure(problems.front().message);
  if (const auto problem = frame_range_problem(sequence, settings))
    throw InvalidValueFailure(problem->message);
  check_decodable(sequence);
  if (!output_path) output_path = build_output_path(sequence, settings).string();

  const std::int64_t start_frame = settings.start_frame.value_or(sequence.frame_range.first);
  const std::int64_t end_frame = settings.end_frame.value_or(sequence.frame_range.last);
  const std::int64_t total_frames = end_frame - start_frame + 1;
  const double expected_duration = static_cast<double>(total_frames) / settings.fps;

  LOG_INFO(sequence_log(), "{}", RULE);
  LOG_INFO(sequence_log(), "Image Sequence Transcode");
  LOG_INFO(sequence_log(), "  Input:  {}", sequence.pattern_abs);
  LOG_INFO(sequence_log(), "  Output: {}", *output_path);
  LOG_INFO(sequence_log(), "  Frames: {}-{} ({} frames)", start_frame, end_frame, total_frames);
  LOG_INFO(sequence_log(), "  FPS:    {}", decimal_text(settings.fps));
  LOG_INFO(sequence_log(), "  Codec:  {}", settings.codec);
  LOG_INFO(sequence_log(), "  Color:  {} → {}", sequence.color_space, settings.color_trc);
  if (sequence.frame_range.has_gaps())
    LOG_WARNING(sequence_log(), "  Missing frames: {}", sequence.frame_range.missing_count);
  LOG_INFO(sequence_log(), "{}", RULE);

  // With a studio config its display transform is the picture's only colour
  // step, and the movie's tags follow its display.
  std::optional<DisplayTransform> display;
  SequenceTranscodeSettings run_settings = settings;
  const bool decoded_here = decoded_by_service(sequence);
  std::shared_ptr<const ExrFeedPlan> feed;
  if (decoded_here) {
    if (settings.premultiply) LOG_INFO(sequence_log(), "  Premultiply: not applied, EXR colour is premultiplied");
    ExrStart started = co_await prepare_exr_feed(sequence, settings, start_frame, end_frame);
    feed = std::move(started.plan);
    if (started.choice) {
      run_settings.color_trc = started.choice->color_trc;
      LOG_INFO(sequence_log(), "  OCIO:   {}: {} → {} / {}", started.choice->config_path,
               started.choice->input_color_space, started.choice->display, started.choice->view);
    }
  } else if (settings.ocio_config) {
    if (settings.lut_path && !settings.lut_path->empty())
      LOG_WARNING(sequence_log(), "  LUT {} not used: the OpenColorIO config's transform applies",
                  *settings.lut_path);
    display.emplace(co_await bake_display_transform(sequence, settings));
    run_settings.color_trc = display->choice.color_trc;
    LOG_INFO(sequence_log(), "  OCIO:   {}: {} → {} / {}", display->choice.config_path,
             display->choice.input_color_space, display->choice.display, display->choice.view);
  }

  // Links where FFmpeg's frame-pattern input cannot read the frames' own
  // names (it ends at the first missing number).
  std::optional<WorkFolder> work;
  std::string input = sequence.pattern_abs;
  std::int64_t start_number = start_frame;
  if (!decoded_here && needs_frame_links(sequence, start_frame, end_frame)) {
    Prepared prepared =
        co_await prepare_working_files(io, sequence, start_frame, end_frame, std::move(should_stop));
    work.emplace(std::move(prepared.folder));
    input = prepared.links.pattern;
    start_number = prepared.links.first_number;
    if (prepared.links.held > 0)
      LOG_WARNING(sequence_log(), "  Held frames: {} (each gap shows the frame before it)", prepared.links.held);
  }

  std::vector<std::string> args{ffmpeg, "-y", "-loglevel", "level+info"};
  const auto input_args = decoded_here ? exr_raw_input_args(*feed, frame_rate_text(settings.fps))
                                       : build_input_args(sequence, settings, start_number);
  args.insert(args.end(), input_args.begin(), input_args.end());
  if (!decoded_here) args.insert(args.end(), {"-i", input});
  const bool with_audio = audio_used(sequence, settings);
  if (with_audio) {
    const AudioTrack& track = sequence.audio_tracks.front();
    // The audio's start lines up with the first frame of the sequence, so a
    // later start frame starts the audio at the matching point.
    const double skipped = static_cast<double>(start_frame - sequence.frame_range.first) / settings.fps;
    const double offset = settings.audio_offset - skipped;
    if (offset != 0.0) args.insert(args.end(), {"-itsoffset", decimal_text(offset)});
    args.insert(args.end(), {"-i", track.path});
    LOG_INFO(sequence_log(), "  Audio:  {}", track.path);
  }
  // Raw frames on standard input end where the feed ends.
  if (settings.end_frame && !decoded_here) args.insert(args.end(), {"-frames:v", std::to_string(total_frames)});
  const auto [chain_sequence, chain_settings] =
      decoded_here ? as_decoded(sequence, run_settings) : std::pair{sequence, run_settings};
  const std::string filters = build_video_filters(
      chain_sequence, chain_settings, display ? std::optional<std::string>(display->lut_path) : std::nullopt);
  if (!filters.empty()) args.insert(args.end(), {"-vf", filters});
  const auto codec_args = build_codec_args(run_settings);
  args.insert(args.end(), codec_args.begin(), codec_args.end());
  const auto color_args = build_color_metadata_args(run_settings);
  args.insert(args.end(), color_args.begin(), color_args.end());
  if (with_audio) {
    // The movie keeps every picture: shorter audio is padded with silence,
    // longer audio ends with the last frame. WebM takes Opus, not AAC.
    const bool webm = to_lower_ascii(platform::path_from_utf8(*output_path).extension().string()) == ".webm";
    // Opus takes at most 256 kb/s for each channel, so a mono file would refuse 320k.
    args.insert(args.end(), {"-c:a", webm ? "libopus" : "aac", "-b:a", webm ? "256k" : "320k", "-af", "apad",
                             "-t", decimal_text(expected_duration)});
  } else {
    args.push_back("-an");
  }
  if (settings.container == "mp4") args.insert(args.end(), {"-movflags", "+faststart"});
  args.insert(args.end(), {"-progress", "pipe:1", "-stats_period", "0.5", *output_path});
  LOG_INFO(sequence_log(), "FFmpeg command: {}", join_args(args));

  struct StderrLines {
    std::deque<std::string> tail;
    std::deque<std::string> errors;
  };
  auto stderr_lines = std::make_shared<StderrLines>();
  transcoder::ProcessOptions run_options;
  run_options.argv = std::move(args);
  run_options.on_stdout_line = transcoder::make_progress_stream_reader(expected_duration, progress_callback);
  run_options.keep_stdout = false;
  run_options.on_stderr_line = [stderr_lines](std::string_view raw) {
    // A job's error quotes these lines: no heap addresses ("[dpx @ 0x55b0...]").
    std::string line = transcoder::without_heap_addresses(transcoder::trim(transcoder::decode_utf8_lossy(raw)));
    const std::string lower = to_lower_ascii(line);
    if (contains(lower, "error") || contains(lower, "warning")) LOG_WARNING(sequence_log(), "FFmpeg: {}", line);
    if (auto error = error_line(line)) {
      stderr_lines->errors.push_back(std::move(*error));
      if (stderr_lines->errors.size() > STDERR_TAIL_LINES) stderr_lines->errors.pop_front();
    }
    stderr_lines->tail.push_back(std::move(line));
    if (stderr_lines->tail.size() > STDERR_TAIL_LINES) stderr_lines->tail.pop_front();
  };
  run_options.keep_stderr = false;
  run_options.stderr_lines_end_at_cr = false;
  if (feed) run_options.feed_stdin = [feed](transcoder::ChildInput& in) { return feed_exr_frames(feed, in); };

  // A failed run must not leave a partial movie beside the frames; an older
  // movie it never opened stays.
  const OutputWatch output(platform::path_from_utf8(*output_path));
  transcoder::ProcessResult run;
  std::exception_ptr run_failure;
  try {
    run = co_await transcoder::run_process(io, std::move(run_options));
  } catch (...) {
    run_failure = std::current_exception();
  }
  // Thousands of links: removed off the loop, by a helper that owns them.
  if (work) {
    const auto folder = std::make_shared<WorkFolder>(std::move(*work));
    work.reset();
    const auto remove = [folder] {
      folder->remove();
      return true;
    };
    auto removal = run_blocking(remove);
    co_await std::move(removal);
  }
  if (run_failure) {
    co_await remove_failed_output(output);
    std::rethrow_exception(run_failure);
  }
  if (run.exit_code != 0) {
    co_await remove_failed_output(output);
    LOG_ERROR(sequence_log(), "Sequence transcode failed: {}", fmt::join(stderr_lines->tail, "\n"));
    const std::string cause = failure_cause(stderr_lines->errors, stderr_lines->tail);
    throw RuntimeFailure(fmt::format("Image sequence transcode failed (exit {}): {}", run.exit_code,
                                     transcoder::utf8_prefix(cause, STDERR_QUOTED_CHARS)));
  }
  std::error_code ec;
  const auto size = fs::file_size(platform::path_from_utf8(*output_path), ec);
  if (ec || size == 0) {
    co_await remove_failed_output(output);
    throw RuntimeFailure("Output file was not created or is empty");
  }
  // Exit code 0 is not proof: the movie must hold every frame asked for.
  std::exception_ptr check_failure;
  try {
    co_await transcoder::check_transcoded_movie(io, *output_path, expected_duration, settings.fps);
  } catch (...) {
    check_failure = std::current_exception();
  }
  if (check_failure) {
    co_await remove_failed_output(output);
    std::rethrow_exception(check_failure);
  }
  if (progress_callback) progress_callback(100, 0.0, "00:00");
  LOG_INFO(sequence_log(), "Transcode complete: {} ({:.1f} MB)", *output_path, static_cast<double>(size) / 1048576.0);
  co_return *output_path;
}

}  // namespace vexmoor::sequence
