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
#include "sequence/color_pool.hpp"
#include "sequence/exr_feed.hpp"
#include "sequence/filter_graph.hpp"
#include "sequence/frame_headers.hpp"
#include "sequence/gap_fill.hpp"
#include "sequence/logs.hpp"
#include "sequence/movie_tags.hpp"
#include "sequence/slate.hpp"
#include "sequence/source_header.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "transcoder/movie_check.hpp"
#include "transcoder/movie_run.hpp"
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
  // ASCII is settled here with the underscore added; std::isalnum may not be given larger code
  // points, so those go to the platform lookup.
  if (c < 0x80) return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  return platform::is_alphanumeric(c);
}

// The next code point of UTF-8 text; invalid bytes come out as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The lead byte's top bits give the number of continuation bytes: 110 means 1, 1110 means 2,
  // 11110 means 3. A stray continuation byte or another pattern gives -1.
  int extra = lead < 0x80           ? 0
              : (lead >> 5) == 0x6  ? 1
              : (lead >> 4) == 0xE  ? 2
              : (lead >> 3) == 0x1E ? 3
                                    : -1;
  // Also catches a sequence cut off by the end of the text: a lead with extra 2 at index 5 of 7
  // bytes needs index 7, and 5 + 2 >= 7 refuses it. Only one byte is skipped, so decoding picks up
  // again at the next possible lead.
  if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra bytes. For
  // C3 A9 that is 3, then (3 << 6) | 0x29 = 0xE9.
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
  // Word characters are copied as their original bytes, so "shot (v2)" becomes "shot_v2_". An
  // underscore in the name counts as a word character and does not merge with a run beside it:
  // "a_-b" gives "a__b".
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
  // The transcode takes audio_tracks.front() on the strength of this result, so the test for an
  // empty list has to stay.
  return settings.use_audio && !sequence.audio_tracks.empty();
}

std::string join_args(const std::vector<std::string>& args) {
  // Meant for the log: arguments are joined without quoting, so one that holds spaces looks like
  // several. The process itself receives the list.
  return fmt::format("{}", fmt::join(args, " "));
}

}  // namespace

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
    // NTSC rates are passed as exact fractions so that rounding does not build up over a long
    // shot. 23.976 lies 0.00002 from 24000/1001 and matches, while 24.0 is 0.024 away and is
    // written as a decimal.
    if (std::abs(fps - base * 1000.0 / 1001.0) < 0.0005) return fmt::format("{}/1001", base * 1000);
  }
  return decimal_text(fps);
}

fs::path build_output_path(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings) {
  const fs::path folder = platform::path_from_utf8(sequence.directory);
  const std::string name = safe_name(folder.filename().string());
  const bool mov = !uses_container(settings);
  // The container becomes part of a file name, so it is checked before it is used, also for
  // callers that did not run settings_problems.
  if (!mov) check_container(settings.container);
  const std::string ext = mov ? "mov" : settings.container;
  fs::path candidate = folder / platform::path_from_utf8(fmt::format("_{}_video.{}", name, ext));
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as a taken name. A folder
  // "shot 010" gives _shot_010_video.mp4, then _shot_010_video_1.mp4 and so on.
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
  // Atomic because the loop sets it while the helper thread reads it. The done flag can be plain,
  // as the helper's lambda does not touch it.
  std::atomic<bool> stop{false};
  bool done = false;
};

constexpr std::chrono::milliseconds STOP_POLL{100};

Task<void> watch_for_stop(asio::io_context& io, std::shared_ptr<StopWatch> watch, StopCheck should_stop) {
  asio::steady_timer timer(io);
  // The coroutine runs detached and may wake up to 100 ms after done is set, when
  // prepare_working_files has already returned. Its own shared_ptr keeps the flags alive until
  // then.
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
  // An empty StopCheck cannot be called, so no watcher is started and the stop flag stays false.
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
  // Reached on success and on failure alike, which is why the exception is held back above. If
  // this were skipped, the watcher would go on polling until a stop was requested.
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
  auto baking = run_blocking_on(color_pool(), bake);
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
      made.choice =
          resolve_color_choice(*settings.ocio_config, sequence.sample_path, true, false,
                               ColorRequest{settings.input_color_space, settings.display, settings.view});
      processor = make_display_processor(*made.choice);
    }
    const std::vector<Frame> shown = movie_frames(sequence, start, end);
    if (shown.empty()) throw RuntimeFailure(fmt::format("No frames between {} and {}", start, end));
    ExrFrameInfo first;
    try {
      first = inspect_exr_frame(platform::path_from_utf8(shown.front().path));
    } catch (const std::exception& e) {
      throw RuntimeFailure(unreadable_frame(shown.front(), e.what()));
    }
    check_exr_layer(first.layers, settings.layer);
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

}  // namespace

namespace {

struct TranscodeRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t total = 0;
  std::int64_t movie_frames = 0;  // the pictures and the slate before them
  double expected_duration = 0.0;
};

TranscodeRange range_of(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings) {
  TranscodeRange range;
  range.start = settings.start_frame.value_or(sequence.frame_range.first);
  range.end = settings.end_frame.value_or(sequence.frame_range.last);
  range.total = range.end - range.start + 1;
  range.movie_frames = range.total + slate_frames(settings);
  range.expected_duration = static_cast<double>(range.movie_frames) / settings.fps;
  return range;
}

void log_banner(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                const std::string& output_path, const TranscodeRange& range) {
  LOG_INFO(sequence_log(), "{}", RULE);
  LOG_INFO(sequence_log(), "Image Sequence Transcode");
  LOG_INFO(sequence_log(), "  Input:  {}", sequence.pattern_abs);
  LOG_INFO(sequence_log(), "  Output: {}", output_path);
  LOG_INFO(sequence_log(), "  Frames: {}-{} ({} frames)", range.start, range.end, range.total);
  LOG_INFO(sequence_log(), "  FPS:    {}", decimal_text(settings.fps));
  LOG_INFO(sequence_log(), "  Codec:  {}", settings.codec);
  LOG_INFO(sequence_log(), "  Color:  {} → {}", sequence.color_space, settings.color_trc);
  if (sequence.frame_range.has_gaps())
    LOG_WARNING(sequence_log(), "  Missing frames: {}", sequence.frame_range.missing_count);
  LOG_INFO(sequence_log(), "{}", RULE);
}

void log_color_choice(const ColorChoice& choice) {
  LOG_INFO(sequence_log(), "  OCIO:   {}: {} → {} / {}", choice.config_path, choice.input_color_space,
           choice.display, choice.view);
}

void tag_for_display(const ColorChoice& choice, SequenceTranscodeSettings& settings) {
  settings.color_primaries = choice.color_primaries;
  settings.color_trc = choice.color_trc;
  settings.colorspace = choice.colorspace;
  settings.view = choice.view;  // the slate names it
}

// How the picture is made: by the service for EXR frames, else by FFmpeg's
// decoder with the chain's colour steps or a studio config's baked transform.
struct PicturePlan {
  SequenceTranscodeSettings settings;       // the movie's tags follow a studio display
  std::shared_ptr<const ExrFeedPlan> feed;  // frames the service decodes
  std::optional<DisplayTransform> display;  // a studio transform for FFmpeg's frames
};

Task<PicturePlan> plan_picture(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                               const TranscodeRange& range) {
  PicturePlan plan{settings, nullptr, std::nullopt};
  if (decoded_by_service(sequence)) {
    if (settings.premultiply)
      LOG_INFO(sequence_log(), "  Premultiply: not applied, EXR colour is premultiplied");
    ExrStart started = co_await prepare_exr_feed(sequence, settings, range.start, range.end);
    plan.feed = std::move(started.plan);
    if (started.choice) {
      tag_for_display(*started.choice, plan.settings);
      log_color_choice(*started.choice);
    }
  } else if (settings.ocio_config) {
    if (settings.lut_path && !settings.lut_path->empty())
      LOG_WARNING(sequence_log(), "  LUT {} not used: the OpenColorIO config's transform applies",
                  *settings.lut_path);
    plan.display.emplace(co_await bake_display_transform(sequence, settings));
    tag_for_display(plan.display->choice, plan.settings);
    log_color_choice(plan.display->choice);
  }
  co_return plan;
}

// FFmpeg's frame-pattern input: the frames' own names, or links where it
// cannot read those (it ends at the first missing number).
struct PatternInput {
  std::optional<WorkFolder> work;
  std::string pattern;
  std::int64_t start_number = 0;
};

Task<PatternInput> plan_pattern_input(asio::io_context& io, const SequenceInfo& sequence,
                                      const TranscodeRange& range, StopCheck should_stop) {
  PatternInput input{std::nullopt, sequence.pattern_abs, range.start};
  if (!needs_frame_links(sequence, range.start, range.end)) co_return input;
  Prepared prepared =
      co_await prepare_working_files(io, sequence, range.start, range.end, std::move(should_stop));
  input.work.emplace(std::move(prepared.folder));
  input.pattern = prepared.links.pattern;
  input.start_number = prepared.links.first_number;
  if (prepared.links.held > 0)
    LOG_WARNING(sequence_log(), "  Held frames: {} (each gap shows the frame before it)",
                prepared.links.held);
  co_return input;
}

// Thousands of links: removed off the loop, by a helper that owns them.
Task<void> remove_work_folder(std::optional<WorkFolder>& work) {
  if (!work) co_return;
  const auto folder = std::make_shared<WorkFolder>(std::move(*work));
  work.reset();
  auto removal = run_blocking([folder] {
    folder->remove();
    return true;
  });
  co_await std::move(removal);
}

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
}

// The audio file's input options. Its start lines up with the first frame of
// the sequence, so a later start frame starts the audio at the matching point.
std::vector<std::string> audio_input_args(const SequenceInfo& sequence,
                                          const SequenceTranscodeSettings& settings,
                                          const TranscodeRange& range) {
  const AudioTrack& track = sequence.audio_tracks.front();
  const double skipped = static_cast<double>(range.start - sequence.frame_range.first) / settings.fps;
  // A slate before the first picture delays the sound by its frame.
  const double offset = settings.audio_offset - skipped + slate_frames(settings) / settings.fps;
  std::vector<std::string> args;
  if (offset != 0.0) args.insert(args.end(), {"-itsoffset", decimal_text(offset)});
  args.insert(args.end(), {"-i", track.path});
  LOG_INFO(sequence_log(), "  Audio:  {}", track.path);
  return args;
}

// Where -t ends a movie with sound: a thousandth of a frame before the
// frame after the last, at the rate FFmpeg reads (NTSC rates as exact
// fractions), so that no rounding lets one more frame in.
double movie_end_seconds(const TranscodeRange& range, double fps) {
  const std::string rate = frame_rate_text(fps);
  const std::size_t slash = rate.find('/');
  const double exact =
      slash == std::string::npos ? fps : std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
  return (static_cast<double>(range.movie_frames) - 0.001) / exact;
}

// The movie keeps every picture: shorter audio is padded with silence,
// longer audio ends with the last frame. The sound starts at the movie's
// 0 whatever its offset: samples shifted before it are cut, a late start
// is filled with silence, so its length is the picture's either way.
// WebM takes Opus, not AAC; Opus takes at most 256 kb/s for each channel,
// so a mono file would refuse 320k.
std::vector<std::string> audio_output_args(const std::string& output_path, const TranscodeRange& range,
                                           double fps) {
  const bool webm = to_lower_ascii(platform::path_from_utf8(output_path).extension().string()) == ".webm";
  return {"-c:a", webm ? "libopus" : "aac",
          "-b:a", webm ? "256k" : "320k",
          "-af",  "aresample=async=1:first_pts=0,apad",
          "-t",   decimal_text(movie_end_seconds(range, fps))};
}

std::vector<std::string> build_command(const std::string& ffmpeg, const SequenceInfo& sequence,
                                       const SequenceTranscodeSettings& settings, const PicturePlan& picture,
                                       const PatternInput& input, const TranscodeRange& range,
                                       const std::string& output_path) {
  std::vector<std::string> args{ffmpeg, "-y", "-loglevel", "level+info"};
  if (picture.feed) {
    append(args, exr_raw_input_args(*picture.feed, frame_rate_text(settings.fps)));
  } else {
    append(args, build_input_args(sequence, settings, input.start_number));
    args.insert(args.end(), {"-i", input.pattern});
  }
  const bool with_audio = audio_used(sequence, settings);
  if (with_audio) append(args, audio_input_args(sequence, settings, range));
  // Raw frames on standard input end where the feed ends. With sound, -t
  // ends the picture: -frames:v would close the whole file when the last
  // frame is encoded, cutting audio FFmpeg has not encoded yet.
  if (settings.end_frame && !picture.feed && !with_audio)
    args.insert(args.end(), {"-frames:v", std::to_string(range.movie_frames)});
  std::string filters;
  if (picture.feed && picture.feed->yuv) {
    filters = build_encoded_frame_filters(sequence, picture.settings);
  } else {
    const auto [chain_sequence, chain_settings] =
        picture.feed ? as_decoded(sequence, picture.settings) : std::pair{sequence, picture.settings};
    const auto display_lut =
        picture.display ? std::optional<std::string>(picture.display->lut_path) : std::nullopt;
    filters = build_video_filters(chain_sequence, chain_settings, display_lut);
  }
  if (!filters.empty()) args.insert(args.end(), {"-vf", filters});
  append(args, build_codec_args(picture.settings));
  append(args, build_color_metadata_args(picture.settings));
  append(args, build_keyframe_args(picture.settings));
  append(args, build_source_tag_args(sequence, picture.settings));
  if (with_audio) {
    append(args, audio_output_args(output_path, range, settings.fps));
  } else {
    args.push_back("-an");
  }
  append(args, build_movflags_args(settings, output_path));
  args.insert(args.end(), {"-progress", "pipe:1", "-stats_period", "0.5", output_path});
  return args;
}

// FFmpeg's last lines, and its error lines apart, for the failure text.
transcoder::MovieRun movie_run(std::vector<std::string> args, const PicturePlan& picture,
                               const TranscodeRange& range, transcoder::ProgressCallback progress_callback,
                               const std::string& output_path) {
  transcoder::MovieRun run;
  run.argv = std::move(args);
  run.output_path = output_path;
  run.expected_duration = range.expected_duration;
  run.progress = std::move(progress_callback);
  run.tail_lines = STDERR_TAIL_LINES;
  run.on_notable_line = [](const std::string& line) { LOG_WARNING(sequence_log(), "FFmpeg: {}", line); };
  if (auto feed = picture.feed)
    run.feed_stdin = [feed](transcoder::ChildInput& in) { return feed_exr_frames(feed, in); };
  return run;
}

// Throws unless FFmpeg ended well and the movie holds every frame asked for
// (exit code 0 is not proof); gives the movie's size.
Task<std::uintmax_t> check_run(asio::io_context& io, const transcoder::ProcessResult& run,
                               const transcoder::MovieRunLines& stderr_lines, const std::string& output_path,
                               const TranscodeRange& range, double fps) {
  if (run.exit_code != 0) {
    LOG_ERROR(sequence_log(), "Sequence transcode failed: {}", fmt::join(stderr_lines.tail, "\n"));
    const std::string cause = failure_cause(stderr_lines.errors, stderr_lines.tail);
    throw RuntimeFailure(fmt::format("Image sequence transcode failed (exit {}): {}", run.exit_code,
                                     transcoder::utf8_prefix(cause, STDERR_QUOTED_CHARS)));
  }
  std::error_code ec;
  const auto size = fs::file_size(platform::path_from_utf8(output_path), ec);
  if (ec || size == 0) throw RuntimeFailure("Output file was not created or is empty");
  co_await transcoder::check_transcoded_movie(io, output_path, range.expected_duration, fps);
  co_return size;
}

}  // namespace

Task<std::string> transcode_image_sequence(asio::io_context& io, const SequenceInfo& detected,
                                           const SequenceTranscodeSettings& settings,
                                           std::optional<std::string> output_path,
                                           transcoder::ProgressCallback progress_callback,
                                           StopCheck should_stop) {
  const std::string ffmpeg = transcoder::require_ffmpeg();
  if (const auto problems = settings_problems(settings); !problems.empty())
    throw InvalidValueFailure(problems.front().message);
  if (const auto problem = frame_range_problem(detected, settings))
    throw InvalidValueFailure(problem->message);
  check_decodable(detected);
  // The movie starts at the timecode and reel of the first frame it shows.
  const SequenceInfo sequence =
      co_await with_start_header(detected, settings.start_frame.value_or(detected.frame_range.first));
  if (!output_path) output_path = build_output_path(sequence, settings).string();
  const TranscodeRange range = range_of(sequence, settings);
  log_banner(sequence, settings, *output_path, range);

  const PicturePlan picture = co_await plan_picture(sequence, settings, range);
  PatternInput input;
  if (!picture.feed) input = co_await plan_pattern_input(io, sequence, range, std::move(should_stop));
  auto args = build_command(ffmpeg, sequence, settings, picture, input, range, *output_path);
  LOG_INFO(sequence_log(), "FFmpeg command: {}", join_args(args));

  // A failed run must not leave a partial movie beside the frames; an older
  // movie it never opened stays.
  std::uintmax_t size = 0;
  std::exception_ptr failure;
  try {
    co_await transcoder::run_ffmpeg_to_movie(
        io, movie_run(std::move(args), picture, range, progress_callback, *output_path),
        [&io, &input, &size, &range, fps = settings.fps](const transcoder::ProcessResult& run,
                                                         const transcoder::MovieRunLines& lines,
                                                         const std::string& movie) -> Task<void> {
          co_await remove_work_folder(input.work);
          size = co_await check_run(io, run, lines, movie, range, fps);
        });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await remove_work_folder(input.work);
    std::rethrow_exception(failure);
  }
  LOG_INFO(sequence_log(), "Transcode complete: {} ({:.1f} MB)", *output_path,
           static_cast<double>(size) / 1048576.0);
  co_return *output_path;
}

}  // namespace vexmoor::sequence
