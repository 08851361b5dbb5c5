// Probing and transcoding frame sequences: the command line on a recording
// stand-in FFmpeg, the failure texts, and real movies from real frames.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "sequence/detection.hpp"
#include "sequence/sequence_frames.hpp"
#include "sequence/sequence_transcode.hpp"
#include "support/temp_env.hpp"
#include "transcoder/text.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;
using test::FrameSpec;
using transcoder::test::LogCapture;
using transcoder::test::run_on_loop;
using transcoder::test::SYSTEM_FFMPEG;
using transcoder::test::SYSTEM_FFPROBE;
using Args = std::vector<std::string>;

TEST(SequenceProbeTest, BitDepthFromPixelFormatName) {
  // The depth is one component's, not the pixel's: p10, gray16, f32 and half are understood, while
  // the 48 and 64 in rgb48le and rgba64le are totals over the components and fall back to 8.
  // GRAYF32LE shows that case does not matter.
  const std::pair<const char*, int> cases[] = {{"yuv422p10le", 10}, {"gbrapf32le", 32}, {"gray16be", 16},
                                               {"rgb48le", 8},      {"rgba64le", 8},    {"yuv420p12le", 12},
                                               {"GRAYF32LE", 32},   {"rgbahalf", 16},   {"rgb24", 8}};
  for (const auto& [name, depth] : cases) EXPECT_EQ(bit_depth_from_pixel_format(name), depth) << name;
}

TEST(SequenceProbeTest, ReplyFillsSizeAndRefusesSizesBeyond64Bits) {
  SequenceInfo sequence;
  // JSON numbers may arrive in floating form, so 2048.0 has to be accepted as a width.
  read_probe_reply(R"({"streams": [{"width": 2048.0, "height": 858, "pix_fmt": "gray16be"}]})", sequence);
  EXPECT_EQ(sequence.width, 2048);
  EXPECT_EQ(sequence.height, 858);
  EXPECT_EQ(sequence.bit_depth, 16);
  // Both values lie outside a signed 64-bit integer, whose limits are about 9.22e18 either way.
  // Converting such a double to an integer is undefined in C++, so it has to be refused before the
  // cast.
  for (const char* reply : {R"({"streams": [{"width": 1e300}]})", R"({"streams": [{"height": -1e19}]})"}) {
    SequenceInfo refused;
    EXPECT_ANY_THROW(read_probe_reply(reply, refused)) << reply;
    EXPECT_EQ(refused.height, 0) << reply;
  }
}

SequenceInfo made_up_sequence(const fs::path& folder, bool linear) {
  // Exists in memory only, with frames 1 to 200 and none missing. The command tests can therefore
  // name folders such as /f that are not on disk, as building arguments and output names does not
  // open any frame.
  SequenceInfo s;
  s.directory = folder.string();
  s.prefix = "shot.";
  s.suffix = linear ? ".exr" : ".png";
  s.pattern = "shot.%04d" + s.suffix;
  s.pattern_abs = (folder / s.pattern).string();
  s.frame_range = {1, 200, 200, {}, 0, 4};
  s.is_linear = linear;
  s.color_space = linear ? "linear" : "srgb";
  return s;
}

TEST(SequenceCommandTest, InputOptionsFollowGammaRulesAndKeepNumberForms) {
  struct Case {
    bool linear;
    std::optional<bool> apply_gamma;
    Args expected;
  };
  // -gamma and -apply_trc are options of FFmpeg's EXR decoder, so they have to stand before the
  // input and must not appear for PNG, whatever apply_gamma says. Unset counts as true for linear
  // frames; false asks for the Rec. 709 curve instead.
  const Case cases[] = {
      {true, std::nullopt, {"-gamma", "2.2", "-start_number", "7", "-framerate", "24.0"}},
      {true, true, {"-gamma", "2.2", "-start_number", "7", "-framerate", "24.0"}},
      {true, false, {"-apply_trc", "bt709", "-start_number", "7", "-framerate", "24.0"}},
      {false, true, {"-start_number", "7", "-framerate", "24.0"}},
      {false, std::nullopt, {"-start_number", "7", "-framerate", "24.0"}},
  };
  for (const auto& c : cases) {
    SequenceTranscodeSettings settings;
    settings.apply_gamma = c.apply_gamma;
    EXPECT_EQ(build_input_args(made_up_sequence("/f", c.linear), settings, 7), c.expected);
  }
  SequenceTranscodeSettings settings;
  settings.fps = 23.976;
  settings.gamma = 1.0;
  // Whole numbers keep their ".0" ("1.0", "24.0"), while a rate near an NTSC one turns into its
  // fraction.
  EXPECT_EQ(build_input_args(made_up_sequence("/f", true), settings, 1001),
            (Args{"-gamma", "1.0", "-start_number", "1001", "-framerate", "24000/1001"}));
  // A LUT takes the linear frames as they are when no gamma is wanted.
  settings.apply_gamma = false;
  settings.lut_path = "/luts/show.cube";
  EXPECT_EQ(build_input_args(made_up_sequence("/f", true), settings, 1),
            (Args{"-start_number", "1", "-framerate", "24000/1001"}));
}

TEST(SequenceCommandTest, NtscRatesAreExactFractions) {
  // The exact quotient and its three-decimal form both become 24000/1001, being about 0.00002
  // apart. 23.98 is 0.004 away and stays as typed, so any tolerance used for the match has to be
  // finer than that.
  const std::pair<double, const char*> cases[] = {{23.976, "24000/1001"},  {29.97, "30000/1001"},
                                                  {47.952, "48000/1001"},  {59.94, "60000/1001"},
                                                  {119.88, "120000/1001"}, {24000.0 / 1001.0, "24000/1001"},
                                                  {24.0, "24.0"},          {25.0, "25.0"},
                                                  {23.98, "23.98"},        {12.5, "12.5"}};
  for (const auto& [fps, text] : cases) EXPECT_EQ(frame_rate_text(fps), text) << fps;
}

TEST(SequenceCommandTest, OutputLiesBesideTheFramesUnderAFreeName) {
  vexmoor::testing::TempDir root;
  const fs::path folder = root.path() / "Shot 010 (final)";
  fs::create_directories(folder);
  const SequenceInfo sequence = made_up_sequence(folder, false);
  SequenceTranscodeSettings settings;
  // Each run of other characters becomes one underscore: " (" folds into one and ")" leaves one at
  // the end. That last one meets the underscore of "_video", hence the double underscore in the
  // name.
  EXPECT_EQ(build_output_path(sequence, settings), folder / "_Shot_010_final__video.mp4");
  vexmoor::testing::write_file(folder / "_Shot_010_final__video.mp4", "x");
  // An existing movie is never overwritten. The plain name is tried first, then _1, _2 and so on.
  EXPECT_EQ(build_output_path(sequence, settings), folder / "_Shot_010_final__video_1.mp4");
  vexmoor::testing::write_file(folder / "_Shot_010_final__video_1.mp4", "x");
  EXPECT_EQ(build_output_path(sequence, settings), folder / "_Shot_010_final__video_2.mp4");

  // Every codec whose name starts with "prores" gets .mov, known or not, and so does dnxhd. The
  // comparison is case-sensitive: "ProRes_HQ" is not matched and takes the extension of the
  // default container.
  const std::pair<const char*, const char*> extensions[] = {
      {"prores_hq", "mov"}, {"prores_other", "mov"}, {"dnxhd", "mov"}, {"ProRes_HQ", "mp4"}, {"h264", "mp4"}};
  for (const auto& [codec, ext] : extensions) {
    settings.codec = codec;
    EXPECT_EQ(build_output_path(sequence, settings).extension(), std::string(".") + ext) << codec;
  }

  // Letters of any script are kept; other characters fold into one underscore.
  const fs::path unicode = root.path() / "Škoda—Añejo 2";
  fs::create_directories(unicode);
  // Š and ñ take two bytes each in UTF-8, so a filter that judged single bytes would tear them
  // apart. The long dash is no letter and folds like a space.
  EXPECT_EQ(build_output_path(made_up_sequence(unicode, false), SequenceTranscodeSettings{}).filename(),
            "_Škoda_Añejo_2_video.mp4");
}

TEST(SequenceCommandTest, ContainerThatIsNotAPlainExtensionIsRefused) {
  const SequenceInfo sequence = made_up_sequence("/frames", false);
  // The container becomes the extension of the output file, so a separator in it could move the
  // movie out of the frames' folder. An empty value, a leading dot, a second extension and a
  // trailing blank are refused too, and nothing is trimmed or repaired.
  for (const char* bad : {"../../escape", "a/b", "mp4.sh", "", ".mp4", "mp4 ", "m\\p4"}) {
    SequenceTranscodeSettings settings;
    settings.container = bad;
    EXPECT_THROW(build_output_path(sequence, settings), InvalidValueFailure) << bad;
  }
  SequenceTranscodeSettings settings;
  settings.container = "webm";
  EXPECT_EQ(build_output_path(sequence, settings), fs::path("/frames/_frames_video.webm"));
}

// A stand-in FFmpeg that records its arguments, one per line, then behaves
// as the test says.
class SequenceTranscodeTest : public transcoder::test::ToolSettingsTest {
 protected:
  fs::path stand_in(const std::string& behaviour) {
    const fs::path args_file = scratch() / "args.txt";
    return transcoder::test::write_script(
        scratch(), "ffmpeg",
        fmt::format("rm -f '{0}'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{0}'; done\n"
                    "for a in \"$@\"; do out=\"$a\"; done\n{1}",
                    args_file.string(), behaviour));
  }
  Args recorded() {
    Args args;
    std::istringstream lines(vexmoor::testing::read_file(scratch() / "args.txt"));
    // One line is one argument, which holds as long as no argument contains a line break.
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    return args;
  }
  SequenceInfo frames(const FrameSpec& spec, const std::string& folder_name = "plate") {
    // The folder name is fixed because it ends up in the expected output name: "plate" gives
    // _plate_video. There is no probe here, unlike in the picture tests, so a test that needs the
    // size has to call probe_sequence itself.
    const fs::path folder = scratch() / folder_name;
    test::make_frames(folder, spec);
    auto found = detect_sequence(folder);
    if (!found) throw std::runtime_error("no sequence made");
    return *found;
  }
  std::string transcode(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                        transcoder::ProgressCallback callback = {}) {
    return run_on_loop([&](asio::io_context& io) {
      return transcode_image_sequence(io, sequence, settings, std::nullopt, std::move(callback));
    });
  }
};

TEST_F(SequenceTranscodeTest, CommandLineInItsOrder) {
  // A real movie longer than any of the sequences below, so that it passes
  // the check made after every encode.
  use_tools(stand_in(fmt::format("{} -v error -nostdin -f lavfi -i testsrc=duration=10:size=32x32:rate=4 "
                                 "-y -f mp4 \"$out\"",
                                 SYSTEM_FFMPEG))
                .string(),
            SYSTEM_FFPROBE);
  FrameSpec spec;
  spec.last = 3;
  SequenceInfo sequence = frames(spec);
  const std::string dir = sequence.directory;
  const std::string vf = "scale=out_color_matrix=bt709:out_range=limited,format=yuv420p";
  const Args x264{
      "-c:v",   "libx264",  "-crf",    "23",        "-preset",
      "medium", "-pix_fmt", "yuv420p", "-x264opts", "colorprim=bt709:transfer=bt709:colormatrix=bt709"};
  const Args tags{"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};
  const Args progress{"-progress", "pipe:1", "-stats_period", "0.5"};
  // Joins groups of arguments so that the blocks common to the commands are written once, while
  // the comparison still covers the entire list in order.
  const auto concat = [](std::initializer_list<Args> parts) {
    Args all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };

  // Defaults, no audio: the sequence pattern itself is the input.
  const std::string out = transcode(sequence, {});
  EXPECT_EQ(out, dir + "/_plate_video.mp4");
  // Options before -i apply to the input and those after it to the output, and the movie path has
  // to be last. -g equals the rate, one key frame a second. Timecode and first_frame come from the
  // start frame, the reel name from the prefix "shot." without its dot. The level+info setting
  // puts the level tags into the log that the failure texts depend on.
  EXPECT_EQ(recorded(), concat({{"-y", "-loglevel", "level+info", "-start_number", "1", "-framerate", "24.0",
                                 "-i", dir + "/shot.%04d.png", "-vf", vf},
                                x264,
                                tags,
                                {"-g", "24", "-timecode", "00:00:00:01", "-metadata", "first_frame=1",
                                 "-metadata", "reel_name=shot", "-metadata:s:v:0", "reel_name=shot"},
                                {"-an", "-movflags", "+faststart+use_metadata_tags+negative_cts_offsets"},
                                progress,
                                {out}}));

  // Audio beside the frames with an offset, a frame range starting one
  // frame (0.25 s at 4 fps) into the shot, a .mov container: the audio is
  // padded or cut to the picture's 0.5 s, and -t (a thousandth of a frame
  // short of it) ends the picture too, in place of -frames:v.
  test::make_wav(fs::path(dir) / "mix.wav");
  // Detected again because the WAV was written after the first detection and is not known to the
  // old SequenceInfo.
  sequence = *detect_sequence(dir);
  SequenceTranscodeSettings settings;
  settings.fps = 4.0;
  // The range starts at frame 2, one frame into the shot, so the sound has to move forward by
  // another 1 / 4 s: -0.5 - 0.25 gives the -0.75 expected after -itsoffset.
  settings.audio_offset = -0.5;
  settings.start_frame = 2;
  settings.end_frame = 3;
  settings.container = "mov";
  const std::string out2 = transcode(sequence, settings);
  EXPECT_EQ(out2, dir + "/_plate_video.mov");
  // Two frames at 4 fps last 0.5 s, less a thousandth of a 0.25 s frame: 0.49975. apad goes on
  // adding silence without end, so the command relies on -t to finish. A .mov container drops
  // +faststart but keeps the other flags.
  EXPECT_EQ(
      recorded(),
      concat({{"-y", "-loglevel", "level+info", "-start_number", "2", "-framerate", "4.0", "-i",
               dir + "/shot.%04d.png", "-itsoffset", "-0.75", "-i", dir + "/mix.wav", "-vf", vf},
              x264,
              tags,
              {"-g", "4", "-timecode", "00:00:00:02", "-metadata", "first_frame=2", "-metadata",
               "reel_name=shot", "-metadata:s:v:0", "reel_name=shot"},
              {"-c:a", "aac", "-b:a", "320k", "-af", "aresample=async=1:first_pts=0,apad", "-t", "0.49975"},
              {"-movflags", "+use_metadata_tags+negative_cts_offsets"},
              progress,
              {out2}}));

  // ProRes always writes .mov yet keeps fast start for an "mp4" container;
  // no audio wanted gives -an even with a WAV beside the frames.
  settings = {};
  settings.codec = "prores_hq";
  settings.use_audio = false;
  const std::string out3 = transcode(sequence, settings);
  EXPECT_EQ(fs::path(out3).extension(), ".mov");
  const Args args = recorded();
  // The last five arguments are the four progress ones and the output path, so the three before
  // them are the audio and container flags.
  EXPECT_EQ(Args(args.end() - 8, args.end() - 5),
            (Args{"-an", "-movflags", "+faststart+use_metadata_tags+negative_cts_offsets"}));
  // Nine arguments come first: -y, the log level pair, start number and rate with their values,
  // and -i with the pattern. A second input for the WAV would shift this window, so the check also
  // depends on the audio being left out.
  EXPECT_EQ(Args(args.begin() + 9, args.begin() + 13),
            (Args{"-vf", "scale=out_color_matrix=bt709:out_range=limited,format=yuv422p10le", "-c:v",
                  "prores_ks"}));
}

TEST_F(SequenceTranscodeTest, FailuresGiveTheirTexts) {
  FrameSpec spec;
  spec.last = 2;
  const SequenceInfo sequence = frames(spec);

  use_tools((scratch() / "missing-ffmpeg").string(), SYSTEM_FFPROBE);
  try {
    transcode(sequence, {});
    ADD_FAILURE() << "no failure";
  } catch (const FileNotFoundFailure& e) {
    EXPECT_STREQ(e.what(), "FFmpeg not found");
  }

  use_tools(stand_in("exit 0").string(), SYSTEM_FFPROBE);
  SequenceTranscodeSettings zero_fps;
  zero_fps.fps = 0.0;
  EXPECT_THROW(transcode(sequence, zero_fps), InvalidValueFailure);
  EXPECT_FALSE(fs::exists(scratch() / "args.txt")) << "FFmpeg ran for a frame rate of 0";
  SequenceTranscodeSettings escaping;
  escaping.container = "../../x";
  EXPECT_THROW(transcode(sequence, escaping), InvalidValueFailure);

  try {
    transcode(sequence, {});
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Output file was not created or is empty");
  }

  // Only the last 30 lines of standard error are quoted, cut to 500 characters.
  use_tools(stand_in("i=0; while [ $i -lt 40 ]; do echo \"line $i\" >&2; i=$((i+1)); done\n"
                     "printf '%0600d\\n' 0 >&2; exit 3")
                .string(),
            SYSTEM_FFPROBE);
  try {
    transcode(sequence, {});
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeFailure& e) {
    const std::string expected = "Image sequence transcode failed (exit 3): line 11\nline 12\n";
    EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    EXPECT_EQ(std::string(e.what()).size(),
              std::string("Image sequence transcode failed (exit 3): ").size() + 500);
  }

  // FFmpeg's error and fatal lines name the cause, however long the banner before them.
  use_tools(
      stand_in("echo 'ffmpeg version 5.1' >&2\n"
               "i=0; while [ $i -lt 40 ]; do echo \"[info]   configuration line $i\" >&2; i=$((i+1)); done\n"
               "echo \"[image2 @ 0x1] [error] Could find no file with path 'x'\" >&2\n"
               "echo '[info] more' >&2; echo '[fatal] x: No such file or directory' >&2; exit 1")
          .string(),
      SYSTEM_FFPROBE);
  try {
    transcode(sequence, {});
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeFailure& e) {
    // Once lines tagged error or fatal exist, they alone are quoted and the info lines around them
    // are dropped. The level tag and the address "@ 0x1" are removed, but the component name in
    // brackets stays. The case before has no such lines and falls back to the end of the log.
    EXPECT_STREQ(e.what(),
                 "Image sequence transcode failed (exit 1): [image2] Could find no file with path 'x'\n"
                 "x: No such file or directory");
  }
}

TEST_F(SequenceTranscodeTest, ProbeFillsSizeAndSurvivesBadAnswers) {
  use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE);
  FrameSpec spec;
  spec.last = 2;
  spec.size = "96x54";
  SequenceInfo sequence = frames(spec);
  run_on_loop([&](asio::io_context& io) { return probe_sequence(io, sequence); });
  EXPECT_EQ(sequence.width, 96);
  EXPECT_EQ(sequence.height, 54);
  EXPECT_EQ(sequence.pixel_format, "rgb24");
  EXPECT_EQ(sequence.bit_depth, 8);

  LogCapture log;
  use_tools(SYSTEM_FFMPEG, transcoder::test::write_script(scratch(), "ffprobe", "echo 'not json'").string());
  // An unreadable answer is logged and does not throw, and the sequence keeps the values of the
  // earlier probe, hence the width of 96 again.
  run_on_loop([&](asio::io_context& io) { return probe_sequence(io, sequence); });
  EXPECT_EQ(sequence.width, 96);
  EXPECT_NE(log.text().find("Failed to probe sequence: "), std::string::npos);

  use_tools(
      SYSTEM_FFMPEG,
      transcoder::test::write_script(
          scratch(), "ffprobe2",
          R"(echo '{"streams": [{"width": 10, "height": 8, "pix_fmt": "yuv422p10le", "bits_per_raw_sample": "12"}]}')")
          .string());
  run_on_loop([&](asio::io_context& io) { return probe_sequence(io, sequence); });
  EXPECT_EQ(sequence.width, 10);
  // The pixel format says 10 bits and bits_per_raw_sample says 12. The explicit field wins, even
  // though it arrives as a string.
  EXPECT_EQ(sequence.bit_depth, 12);
}

TEST_F(SequenceTranscodeTest, GapsAreHeldSoTheMovieKeepsEveryFrame) {
  use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE);
  FrameSpec spec;
  spec.first = 1001;
  spec.last = 1024;
  spec.missing = {1005, 1006, 1013};
  SequenceInfo sequence = frames(spec);
  ASSERT_EQ(sequence.frame_range.missing_count, 3);

  LogCapture log;
  std::vector<int> percents;
  const std::string movie =
      transcode(sequence, {}, [&](int percent, double, const std::string&) { percents.push_back(percent); });
  // 1001 to 1024 are 24 frames, of which 21 are on disk. Skipping the three holes would shorten
  // the movie and let it slip against the sound.
  EXPECT_EQ(test::count_video_frames(movie), 24);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  // Progress may repeat a value but must not fall back, and it has to end at exactly 100.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_NE(log.text().find("Held frames: 3"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(entry.path().filename().string().find("vexmoor_sequence_"), std::string::npos) << entry.path();

  // A range that starts inside the gap, and one past the last gap.
  SequenceTranscodeSettings from_gap;
  // Frame 1005 is itself missing, so the range opens with a hole and has no present frame of its
  // own before it. The movie still has to hold 1005 to 1014, ten frames.
  from_gap.start_frame = 1005;
  from_gap.end_frame = 1014;
  EXPECT_EQ(test::count_video_frames(transcode(sequence, from_gap)), 10);
  SequenceTranscodeSettings after_gaps;
  // 1014 to 1024 are eleven frames without a hole, although the sequence as a whole has gaps.
  after_gaps.start_frame = 1014;
  EXPECT_EQ(test::count_video_frames(transcode(sequence, after_gaps)), 11);
}

TEST_F(SequenceTranscodeTest, RealFramesOfEachFormatBecomeMovies) {
  use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE);
  struct Case {
    std::string pattern;
    std::string pix_fmt;
    std::string codec;
    std::string container;
    std::string size;
    std::string expected_video;  // codec,width,height
  };
  const Case cases[] = {
      {"plate.%04d.png", "", "h264", "mp4", "64x48", "h264,64,48"},
      {"plate.%05d.dpx", "", "h264", "mp4", "65x49", "h264,64,48"},  // odd size: cropped even
      {"plate.%04d.exr", "gbrpf32le", "h265", "mp4", "64x48", "hevc,64,48"},
      {"plate.%04d.tif", "", "prores_4444", "mp4", "64x48", "prores,64,48"},
      {"plate_%03d.png", "", "vp9", "mp4", "64x48", "vp9,64,48"},
      {"plate.%04d.png", "", "dnxhd", "mp4", "256x144", "dnxhd,256,144"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.codec);
    FrameSpec spec;
    spec.pattern = c.pattern;
    spec.last = 6;
    spec.size = c.size;
    spec.pix_fmt = c.pix_fmt;
    const fs::path folder = scratch() / ("format" + std::to_string(index++));
    test::make_frames(folder, spec);
    test::make_wav(folder / "sound.wav");
    std::optional<SequenceInfo> sequence = detect_sequence(folder);
    ASSERT_TRUE(sequence);
    run_on_loop([&](asio::io_context& io) { return probe_sequence(io, *sequence); });
    SequenceTranscodeSettings settings;
    settings.codec = c.codec;
    settings.container = c.container;
    // The text contains the characters that have a meaning in FFmpeg's filter syntax: colon,
    // comma, semicolon, brackets, quote, backslash and percent. Unescaped, they would end an
    // option or a filter early and the encode would fail. The test proves that a movie is made,
    // not how the text looks in it.
    settings.burn_in_tc = true;
    settings.burn_in_text = "Shot 010: take 2, [v3]; 50% 'ok' \\ done";
    const std::string movie = transcode(*sequence, settings);
    EXPECT_EQ(fs::path(movie).parent_path(), folder);
    EXPECT_EQ(test::stream_summary(movie, "v"), c.expected_video);
    // The sound follows the container and not the video codec: VP9 in MP4 gets AAC here, while the
    // WebM case of the picture tests gets Opus.
    EXPECT_EQ(test::stream_summary(movie, "a"), "aac");
  }
}

}  // namespace
}  // namespace vexmoor::sequence
