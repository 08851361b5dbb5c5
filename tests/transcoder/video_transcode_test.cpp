// The video transcode: exact command lines per encoder, the walk down the
// encoder chains on a stand-in FFmpeg, failures of the CPU encoder, and a
// real encode with its progress reports.
#include <gtest/gtest.h>

#include <tuple>

#include "common/errors.hpp"
#include "config/settings.hpp"
#include "transcoder/fake_ffmpeg.hpp"
#include "transcoder/process.hpp"
#include "transcoder/transcoder_test_support.hpp"
#include "transcoder/video_transcode.hpp"

namespace vexmoor::transcoder::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Expected software scaling step for the default 1920x1080 box. The min() terms cap the target at
// the input's own size, so nothing is enlarged, and decrease keeps the aspect inside the box. The
// single quotes matter: without them the commas inside min() would split the filter chain.
const std::string S = "scale='min(1920,iw)':'min(1080,ih)':force_original_aspect_ratio=decrease";
// Rounds each side up to an even number, for example 641x361 to 642x362, because 4:2:0 output from
// libx264 cannot have odd sides.
const std::string P = "pad=ceil(iw/2)*2:ceil(ih/2)*2";

// Probe result for a yuv420p input of the given size. A plain VideoInfo{} is used instead where a
// test needs the size to be unknown.
VideoInfo sized(std::int64_t width, std::int64_t height) {
  VideoInfo info;
  info.width = width;
  info.height = height;
  info.pix_fmt = "yuv420p";
  return info;
}

// The arguments follow the member order of EncoderChoice, since the return statement is a
// positional braced initialiser.
EncoderChoice choice(const std::string& encoder, const std::optional<std::string>& hwaccel,
                     const std::optional<std::string>& format, const std::optional<std::string>& gpu) {
  return {encoder, hwaccel, format, gpu};
}

const EncoderChoice LIBX264 = choice("libx264", std::nullopt, std::nullopt, std::nullopt);
const EncoderChoice NVENC = choice("h264_nvenc", "cuda", "cuda", "nvenc");
const EncoderChoice QSV = choice("h264_qsv", "qsv", "qsv", "qsv");
const EncoderChoice VAAPI = choice("h264_vaapi", "vaapi", "vaapi", "vaapi");
// AMF and VideoToolbox carry a hwaccel but no output format, so their decoded frames reach the
// filters in system memory. That is why the tables below expect the software scale and pad for
// them, as for libx264.
const EncoderChoice AMF = choice("h264_amf", "d3d11va", std::nullopt, "amf");
const EncoderChoice VIDEOTOOLBOX = choice("h264_videotoolbox", "videotoolbox", std::nullopt, "videotoolbox");

// The options between "-y" and "-i", and the "-vf" value (empty when left out).
std::pair<Strings, std::string> shape_of(const Strings& args) {
  // The argument list must hold "-y" somewhere before "-i", since the range is built from the two
  // positions without a check.
  const auto input = std::find(args.begin(), args.end(), "-i");
  Strings before(std::find(args.begin(), args.end(), "-y") + 1, input);
  const auto vf = std::find(args.begin(), args.end(), "-vf");
  // A missing "-vf" gives an empty string, so a table entry of "" means that no filter option was
  // passed.
  return {before, vf == args.end() ? "" : *(vf + 1)};
}

// Runs every encoder against five inputs and compares only the options ahead of "-i" and the "-vf"
// value, so a change elsewhere on the line does not touch this table. The box is the default one
// of TranscodeOptions.
TEST(TranscodeCommandTest, HardwareOptionsAndFiltersPerEncoder) {
  const Strings cuda{"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"};
  const Strings qsv{"-hwaccel", "qsv", "-hwaccel_output_format", "qsv"};
  const Strings vaapi{"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-hwaccel",
                      "vaapi",           "-hwaccel_output_format",       "vaapi"};
  const std::string cuda_fit =
      "scale_cuda='min(1920,iw)':'min(1080,ih)':force_original_aspect_ratio=decrease";
  // One row per encoder. The filter columns differ by input size because scaling applies only
  // beyond the box and padding only where software frames could end with odd sides.
  struct Case {
    EncoderChoice encoder;
    Strings before_input;
    std::string within_box;  // even sides, or size unknown
    std::string odd_within;  // 641x361
    std::string wide;        // 3840x2160
    std::string portrait;    // 1080x1920
  };
  // QSV and VAAPI get sizes worked out beforehand instead of expressions: 1080x1920 shrinks by
  // 1080/1920 = 0.5625, so the width is 607.5 and becomes the even 608. AMF needs format=nv12 in
  // each case, and it has to come last, after any scale and pad.
  const Case cases[] = {
      {LIBX264, {}, "", P, S + "," + P, S + "," + P},
      {NVENC, cuda, "", "", cuda_fit, cuda_fit},
      {QSV, qsv, "", "", "scale_qsv=w=1920:h=1080", "scale_qsv=w=608:h=1080"},
      {VAAPI, vaapi, "", "", "scale_vaapi=w=1920:h=1080", "scale_vaapi=w=608:h=1080"},
      {AMF,
       {"-hwaccel", "d3d11va"},
       "format=nv12",
       P + ",format=nv12",
       S + "," + P + ",format=nv12",
       S + "," + P + ",format=nv12"},
      {VIDEOTOOLBOX, {"-hwaccel", "videotoolbox"}, "", P, S + "," + P, S + "," + P},
  };
  for (const Case& c : cases) {
    // The default VideoInfo has neither width nor height and must give the same filters as an even
    // size within the box, so an unknown size adds no scaling or padding.
    for (const auto& [info, expected_vf] :
         {std::pair{sized(1280, 720), c.within_box}, std::pair{VideoInfo{}, c.within_box},
          std::pair{sized(641, 361), c.odd_within}, std::pair{sized(3840, 2160), c.wide},
          std::pair{sized(1080, 1920), c.portrait}}) {
      const auto args = build_transcode_arguments("ff", "in.mov", "out.mp4", {}, info, c.encoder, 4);
      const auto [before, vf] = shape_of(args);
      EXPECT_EQ(before, c.before_input) << c.encoder.encoder;
      EXPECT_EQ(vf, expected_vf) << c.encoder.encoder << " " << info.width.value_or(0) << "x"
                                 << info.height.value_or(0);
      // The thread count, the last argument of the builder, is passed on for libx264 only;
      // hardware encoders get no "-threads" even though a count of 4 is supplied.
      const bool has_threads = std::find(args.begin(), args.end(), "-threads") != args.end();
      EXPECT_EQ(has_threads, c.encoder.encoder == "libx264") << c.encoder.encoder;
    }
  }
}

TEST(TranscodeCommandTest, GpuFramesGetNoSoftwarePixelFormat) {
  // The output format decides, not the encoder name: h264_nvenc and h264_qsv each appear with both
  // results. An empty format string counts the same as an absent one. Frames that stay in GPU
  // memory would clash with a software format such as yuv420p.
  const std::pair<EncoderChoice, bool> cases[] = {
      {LIBX264, true},
      {NVENC, false},
      {QSV, false},
      {VAAPI, false},
      {choice("h264_nvenc", "cuda", std::nullopt, "nvenc"), true},
      {choice("h264_qsv", "qsv", "", "qsv"), true},
      {AMF, true},
      {VIDEOTOOLBOX, true},
  };
  for (const auto& [encoder, has_pix_fmt] : cases) {
    const auto args = build_transcode_arguments("ff", "in.mov", "out.mp4", {}, sized(3840, 2160), encoder, 4);
    EXPECT_EQ(std::find(args.begin(), args.end(), "-pix_fmt") != args.end(), has_pix_fmt)
        << encoder.encoder << " " << encoder.hwaccel_output_format.value_or("none");
  }
}

// Checks the size arithmetic for the two filters that take plain numbers. The smaller of the two
// side ratios is used for both sides, and the results come out even.
TEST(TranscodeCommandTest, QsvAndVaapiSizesKeepTheAspect) {
  struct Case {
    int box_w, box_h;
    std::int64_t width, height;
    std::string size;
  };
  // For 1920x1081 in 1280x720 the height ratio 720/1081 is the smaller one, giving a width of
  // 1278.8 and the even 1278. For 4000x10 in 100x100 the height would be 0.25, so it is held at 2,
  // the smallest even side.
  const Case cases[] = {
      {1920, 1080, 3840, 1600, "w=1920:h=800"}, {1920, 1080, 1080, 1920, "w=608:h=1080"},
      {1920, 1080, 641, 1921, "w=360:h=1080"},  {320, 180, 641, 361, "w=320:h=180"},
      {1280, 720, 1920, 1081, "w=1278:h=720"},  {100, 100, 4000, 10, "w=100:h=2"},
  };
  // Both encoders must arrive at the same numbers; only the name of the scale filter differs.
  for (const Case& c : cases) {
    EXPECT_EQ(
        build_video_filters(c.box_w, c.box_h, "h264_qsv", "qsv", "qsv", "qsv", c.width, c.height, "nv12"),
        "scale_qsv=" + c.size)
        << c.width << "x" << c.height;
    EXPECT_EQ(build_video_filters(c.box_w, c.box_h, "h264_vaapi", "vaapi", "vaapi", "vaapi", c.width,
                                  c.height, "nv12"),
              "scale_vaapi=" + c.size)
        << c.width << "x" << c.height;
  }
}

// Pins the order and the value of every argument. Only crf is set here, so the preset, audio and
// sample rate values are the defaults. The output path has to stay last, because FFmpeg applies
// the options before it to that file.
TEST(TranscodeCommandTest, WholeLineOfA4kInputOnLibx264) {
  TranscodeOptions options;
  options.crf = 23;
  // "-progress pipe:1" sends machine-readable progress to standard output every half second, apart
  // from the log on standard error, and "+faststart" moves the MP4 index to the front of the file.
  EXPECT_EQ(build_transcode_arguments("ff", "in.mov", "out.mp4", options, sized(3840, 2160), LIBX264, 4),
            (Strings{"ff",       "-y",      "-i",        "in.mov", "-vf",           S + "," + P,
                     "-c:v",     "libx264", "-crf",      "23",     "-preset",       "medium",
                     "-c:a",     "aac",     "-b:a",      "128k",   "-ar",           "48000",
                     "-ac",      "2",       "-threads",  "4",      "-movflags",     "+faststart",
                     "-pix_fmt", "yuv420p", "-progress", "pipe:1", "-stats_period", "0.5",
                     "out.mp4"}));
}

TEST(TranscodeCommandTest, FilterBuildersForOtherOutputFormats) {
  // Frames decoded to system memory are uploaded first.
  EXPECT_EQ(
      build_video_filters(1920, 1080, "h264_nvenc", "cuda", std::nullopt, "nvenc", 3840, 2160, "yuv420p"),
      "format=nv12,hwupload_cuda,scale_cuda='min(1920,iw)':'min(1080,ih)':force_original_aspect_ratio="
      "decrease");
  // A 640x480 input needs no scaling, yet the upload stays, since the frames still have to reach
  // GPU memory for the encoder.
  EXPECT_EQ(build_video_filters(1920, 1080, "h264_qsv", "qsv", "", "qsv", 640, 480, "yuv420p"),
            "format=nv12,hwupload=extra_hw_frames=64");
  EXPECT_EQ(
      build_video_filters(1920, 1080, "h264_vaapi", "vaapi", std::nullopt, "vaapi", 640, 480, "yuv420p"),
      "format=nv12,hwupload");
  // An unknown GPU kind with a non-nv12 format gets no filters at all, even for an input far above
  // the box.
  EXPECT_EQ(
      build_video_filters(1280, 720, "h264_x", std::nullopt, std::nullopt, "other", 3840, 2160, "yuv420p"),
      "");
  EXPECT_EQ(build_hwaccel_input_flags("cuda", std::nullopt, "nvenc"), (Strings{"-hwaccel", "cuda"}));

  // This builder takes no output format, so for VAAPI it puts the upload in front each time, while
  // the CUDA form below expects frames that are already on the GPU.
  EXPECT_EQ(build_scale_filter(1920, 1080, "h264_vaapi", "vaapi", 640, 480), "format=nv12,hwupload");
  EXPECT_EQ(build_scale_filter(1920, 1080, "libx264", std::nullopt, 640, 480), "");
  EXPECT_EQ(build_scale_filter(1920, 1080, "h264_nvenc", "cuda", 3840, 2160),
            "scale_cuda='min(1920,iw)':'min(1080,ih)':force_original_aspect_ratio=decrease");
  // Without a hwaccel the NVENC case falls back to the software scale and pad, because the frames
  // were decoded in system memory.
  EXPECT_EQ(build_scale_filter(1920, 1080, "h264_nvenc", std::nullopt, 3840, 2160), S + "," + P);
  EXPECT_EQ(build_scale_filter(1920, 1080, "h264_vaapi", "vaapi", 3840, 2160),
            "format=nv12,hwupload,scale_vaapi=w=1920:h=1080");
}

using ProgressReport = std::tuple<int, double, std::string>;

class VideoTranscodeTest : public ToolSettingsTest {
 protected:
  VideoTranscodeTest() : fake(scratch() / "fake") {
    test_media();  // made before TMPDIR points into this test's scratch folder
    // Outputs are written under TMPDIR, which is why the tests look for clip_transcoded.mp4 in the
    // scratch folder.
    env_.set("TMPDIR", scratch().string());
    use_tools(fake.path().string(), SYSTEM_FFPROBE);
    use_system("Windows");
    // The listing names encoders from several systems at once. The order and choice of attempts
    // must come from the detected system, so h264_vaapi is listed but not tried on Windows.
    fake.set_listing({"h264_nvenc", "h264_qsv", "h264_amf", "h264_vaapi", "libx264"});
  }
  // The detection override is shared by the whole process and would otherwise leak into later
  // tests.
  ~VideoTranscodeTest() override { set_detection_environment_for_tests(std::nullopt); }

  // The default device path does not exist, which keeps VAAPI out unless a test passes a path to a
  // real file.
  void use_system(const std::string& os, const std::string& vaapi_device = "/nonexistent") {
    DetectionEnvironment env;
    env.os_name = os;
    env.vaapi_device = vaapi_device;
    env.logical_processors = 2;
    set_detection_environment_for_tests(env);
  }

  // Blocks until the coroutine has finished, so the references to the options and to this fixture
  // stay valid throughout. Reports are appended, not cleared, so a second call in one test adds to
  // the first call's reports.
  std::string transcode(const std::string& input, bool force_cpu = false) {
    TranscodeOptions options;
    options.force_cpu = force_cpu;
    options.progress_callback = [this](int p, double fps, const std::string& eta) {
      reports.emplace_back(p, fps, eta);
    };
    return run_on_loop([&](asio::io_context& io) { return transcode_file(io, input, options); });
  }

  // Encoder names of the real attempts in the order they ran; the short trial encodes made by
  // detection are kept apart in test_encodes().
  Strings transcode_encoders() const {
    Strings encoders;
    for (const auto& call : fake.transcodes()) encoders.push_back(FakeFfmpeg::encoder_of(call));
    return encoders;
  }

  // Returns the text of the expected RuntimeFailure. A run that succeeds marks the test as failed,
  // and an exception of another type passes through to the test framework.
  std::string failure_of(const std::string& input) {
    try {
      transcode(input);
    } catch (const RuntimeFailure& e) {
      return e.what();
    }
    ADD_FAILURE() << "no runtime failure";
    return "";
  }

  FakeFfmpeg fake;
  std::vector<ProgressReport> reports;
};

// Each hardware encoder passes its trial during detection but fails on the real run, so every step
// down the chain is taken once.
TEST_F(VideoTranscodeTest, WindowsChainIsWalkedDownToLibx264) {
  fake.fail_run("h264_nvenc", "Conversion failed!");  // no hardware marker: dropped all the same
  fake.fail_run("h264_qsv", "Error reinitializing filters!");
  fake.fail_run("h264_amf", "Function not implemented");
  const std::string output = transcode(test_media().video.string());

  EXPECT_EQ(output, (scratch() / "clip_transcoded.mp4").string());
  EXPECT_GT(fs::file_size(output), 1000u);
  EXPECT_EQ(transcode_encoders(), (Strings{"h264_nvenc", "h264_qsv", "h264_amf", "libx264"}));
  EXPECT_EQ(fake.listings(), 4u);  // a full detection before each attempt
  Strings tested;
  for (const auto& call : fake.test_encodes()) tested.push_back(FakeFfmpeg::encoder_of(call));
  // Detection tries all hardware encoders still in play, not just the first that works. Dropping
  // one after each failure gives 3 trials, then 2, then 1, then none, which makes these six
  // entries. libx264 is not tried out beforehand.
  EXPECT_EQ(tested, (Strings{"h264_nvenc", "h264_qsv", "h264_amf", "h264_qsv", "h264_amf", "h264_amf"}));
  const auto zeros = std::count(reports.begin(), reports.end(), ProgressReport{0, 0.0, "--:--"});
  // One zero report for each of the three switches between the four attempts, so a watcher sees
  // the percentage start over with the next encoder.
  EXPECT_EQ(zeros, 3);
  EXPECT_EQ(reports.back(), (ProgressReport{100, 0.0, "00:00"}));

  const auto calls = fake.transcodes();
  // The test clip is 320x240, even and within the box, so only the pixel format conversion is left
  // for AMF.
  EXPECT_EQ(shape_of(calls[2]).second, "format=nv12");  // AMF within the box
  EXPECT_EQ(shape_of(calls[3]).first, Strings{});       // libx264: no hardware options
}

TEST_F(VideoTranscodeTest, LinuxChainIncludingVaapiEndsOnLibx264) {
  const auto device = scratch() / "renderD128";
  vexmoor::testing::write_file(device, "");
  use_system("Linux", device.string());
  fake.fail_run("h264_nvenc", "Error reinitializing filters!");
  fake.fail_run("h264_vaapi", "Failed setup for format vaapi: hwaccel initialisation returned error.");
  fake.fail_run("h264_qsv", "Conversion failed!");
  transcode(test_media().video.string());
  // On Linux VAAPI comes between NVENC and QSV, and AMF is not tried although it is in the
  // listing.
  EXPECT_EQ(transcode_encoders(), (Strings{"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"}));
  EXPECT_EQ(shape_of(fake.transcodes()[1]).first,
            (Strings{"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-hwaccel", "vaapi",
                     "-hwaccel_output_format", "vaapi"}));
}

TEST_F(VideoTranscodeTest, WorkingHardwareEncoderIsUsedOnce) {
  // With no failure arranged, the first encoder of the chain succeeds and ends it.
  const std::string output = transcode(test_media().video.string());
  // The stand-in's "encode" is a copy of the source.
  EXPECT_TRUE(vexmoor::testing::read_file(output) == vexmoor::testing::read_file(test_media().video));
  EXPECT_EQ(transcode_encoders(), Strings{"h264_nvenc"});
  EXPECT_EQ(reports.back(), (ProgressReport{100, 0.0, "00:00"}));
}

TEST_F(VideoTranscodeTest, ForcedCpuRunsNoDetection) {
  transcode(test_media().video.string(), true);
  EXPECT_EQ(fake.listings(), 0u);
  EXPECT_TRUE(fake.test_encodes().empty());
  EXPECT_EQ(transcode_encoders(), Strings{"libx264"});
}

TEST_F(VideoTranscodeTest, Libx264FailuresAreRaisedWithoutFurtherAttempts) {
  use_system("FreeBSD");  // libx264 only
  const std::string input = test_media().video.string();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string failure;
  };
  // A statistics line that grows for the whole run (carriage returns only),
  // then the real error on a line of its own.
  std::string long_line;
  // Builds roughly 770 kB without a single newline, so the error that follows is found only if a
  // huge unfinished line does not crowd it out.
  for (int i = 0; i < 20000; ++i) long_line += "frame=  " + std::to_string(i) + " fps= 25 q=28.0 size= 1kB\r";
  const Case cases[] = {
      {"corrupt input", [&] { fake.fail_run("libx264", "Invalid data found when processing input"); },
       "FFmpeg error: Input video file appears to be corrupted"},
      {"very long line", [&] { fake.fail_run("libx264", long_line + "\nError reinitializing filters!"); },
       "FFmpeg error: HWACCEL_FILTER_ERROR: Hardware filter chain failed"},
      {"killed",
       [&] {
         // The failure arranged by the earlier cases is stored in this file and has to go before
         // the kill can take effect.
         fs::remove(scratch() / "fake" / "fail_run_libx264");
         fake.kill_run("libx264");
       },
       "FFmpeg error: FFmpeg failed with code 4294967287. Check logs for details."},
  };
  // Deleting the call record makes the encoder check count this case's run only.
  for (const Case& c : cases) {
    fs::remove(scratch() / "fake" / "calls");
    c.arrange();
    LogCapture log;
    EXPECT_EQ(failure_of(input), c.failure) << c.what;
    EXPECT_EQ(transcode_encoders(), Strings{"libx264"}) << c.what;
    // Signal 9 is logged as return code -9, while the message shows the same value as an unsigned
    // 32-bit number: 4294967296 - 9 = 4294967287.
    if (std::string(c.what) == "killed") {
      EXPECT_NE(log.text().find("FFmpeg failed with return code: -9"), std::string::npos);
    }
  }
}

TEST_F(VideoTranscodeTest, EmptyOutputIsRemovedAndReported) {
  use_system("FreeBSD");
  fake.empty_run("libx264");
  EXPECT_EQ(failure_of(test_media().video.string()), "Output file is empty");
  EXPECT_FALSE(fs::exists(scratch() / "clip_transcoded.mp4"));
}

// An encode that stopped early but exited 0 is a failure, not a short movie
// delivered as complete.
TEST_F(VideoTranscodeTest, AMovieCutShortIsAFailure) {
  use_system("FreeBSD");
  fake.short_run("libx264");
  const std::string failure = failure_of(test_media().video.string());
  // Only the leading "0." of the measured length is fixed, as the exact cut may vary; the expected
  // length of 1.0 s comes from the one-second test clip.
  EXPECT_TRUE(failure.starts_with("The transcoded movie is shorter than expected: 0.")) << failure;
  EXPECT_NE(failure.find(" s of 1.0"), std::string::npos) << failure;
}

TEST_F(VideoTranscodeTest, FailedRunsRemoveWhatTheyWroteAndNothingElse) {
  use_system("FreeBSD");
  const fs::path output = scratch() / "clip_transcoded.mp4";
  // A run that wrote part of a movie before failing leaves nothing behind.
  fake.fail_run("libx264", "Conversion failed!");
  failure_of(test_media().video.string());
  EXPECT_FALSE(fs::exists(output));

  // A run that failed before opening its output leaves an earlier file alone.
  fs::remove(scratch() / "fake" / "fail_run_libx264");
  testing::write_file(output, "an earlier movie");
  // Sets the file's time back by an hour, so that it cannot pass for something the failing run has
  // just written, even on a coarse file clock.
  fs::last_write_time(output, fs::last_write_time(output) - std::chrono::hours(1));
  fake.fail_once("libx264", "Invalid data found when processing input");
  failure_of(test_media().video.string());
  EXPECT_EQ(testing::read_file(output), "an earlier movie");
}

TEST_F(VideoTranscodeTest, MissingInputOrFfmpeg) {
  const std::string missing = (scratch() / "nope.mov").string();
  // The inner handler checks the message and then rethrows, because EXPECT_THROW must still see
  // the exception to check its type.
  EXPECT_THROW(
      {
        try {
          transcode(missing);
        } catch (const FileNotFoundFailure& e) {
          EXPECT_EQ(std::string(e.what()), "Input file not found: " + missing);
          throw;
        }
      },
      FileNotFoundFailure);
  use_tools((scratch() / "no-ffmpeg").string(), SYSTEM_FFPROBE);
  EXPECT_THROW(transcode(test_media().video.string()), FileNotFoundFailure);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(VideoTranscodeTest, RealEncodeReportsRisingPercentsThenOneHundred) {
  use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE);
  // Has to follow use_tools(), which loads the settings again and would undo the change.
  config::get_settings().use_gpu = false;
  // A 4 s clip with a dotted name, long enough for several progress blocks.
  const fs::path input = scratch() / "clip.final.mov";
  const ProcessResult made = run_on_loop([&](asio::io_context& io) {
    ProcessOptions options;
    options.argv = {SYSTEM_FFMPEG, "-v",        "error",       "-y",
                    "-f",          "lavfi",     "-i",          "testsrc=size=1280x720:rate=30",
                    "-f",          "lavfi",     "-i",          "sine",
                    "-t",          "4",         "-c:v",        "mpeg4",
                    "-c:a",        "pcm_s16le", input.string()};
    return run_process(io, std::move(options));
  });
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;

  const std::string output = transcode(input.string());
  // Only the last extension is replaced, so the dot inside "clip.final" survives.
  EXPECT_EQ(output, (scratch() / "clip.final_transcoded.mp4").string());
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back(), (ProgressReport{100, 0.0, "00:00"}));
  // Leaves out the last report, which is the 100 checked above. The earlier ones must lie between
  // 0 and 99 and rise strictly, so a repeated percentage is also an error.
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_GE(std::get<0>(reports[i]), 0);
    EXPECT_LE(std::get<0>(reports[i]), 99);
    if (i > 0) {
      EXPECT_GT(std::get<0>(reports[i]), std::get<0>(reports[i - 1]));
    }
  }
  const VideoInfo info = run_on_loop([&](asio::io_context& io) { return get_video_info(io, output); });
  EXPECT_EQ(info.codec, "h264");
  EXPECT_EQ(info.pix_fmt, "yuv420p");
  EXPECT_EQ(info.width, 1280);
}

// Real inputs whose stored size misleads: odd sides, phone rotation, no audio,
// and a relative name that looks like an option.
TEST_F(VideoTranscodeTest, OddRotatedSilentAndDashNamedClipsEncodeInsideTheBox) {
  use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE);
  config::get_settings().use_gpu = false;
  // The assertion at the end leaves only this lambda, not the whole test, as ASSERT macros simply
  // return from the function around them.
  const auto make = [&](const fs::path& path, const std::string& size, Strings extra) {
    Strings argv{SYSTEM_FFMPEG, "-v",       "error", "-y",
                 "-f",          "lavfi",    "-i",    "testsrc=size=" + size + ":rate=25",
                 "-t",          "0.4",      "-c:v",  "libx264",
                 "-preset",     "ultrafast"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path.string());
    const ProcessResult made = run_on_loop([&](asio::io_context& io) {
      ProcessOptions options;
      options.argv = argv;
      return run_process(io, std::move(options));
    });
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  };
  // Phones store portrait clips landscape with a quarter turn to apply.
  const auto rotate = [&](const fs::path& stored, const fs::path& rotated) {
    // Streams are copied and only the rotation tag is added, so the stored size stays landscape
    // while players show the clip as portrait.
    const ProcessResult made = run_on_loop([&](asio::io_context& io) {
      ProcessOptions options;
      options.argv = {
          SYSTEM_FFMPEG,     "-v",        "error",         "-y", "-i", stored.string(), "-c", "copy",
          "-metadata:s:v:0", "rotate=90", rotated.string()};
      return run_process(io, std::move(options));
    });
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  };
  const auto output_size = [&](const std::string& output) {
    const VideoInfo info = run_on_loop([&](asio::io_context& io) { return get_video_info(io, output); });
    return std::pair{info.width.value_or(0), info.height.value_or(0)};
  };
  struct Case {
    std::string name;
    std::string stored_size;
    bool rotated;
    int box_w, box_h;
    std::pair<std::int64_t, std::int64_t> expected;
  };
  // The phone clip is shown as 1080x1920, which fits the box at 607.5x1080 and ends as 608x1080.
  // The small one is shown as 180x320 and is halved to 90x160; ignoring the rotation would give
  // 160x90 instead.
  const Case cases[] = {
      {"odd.mp4", "641x361", false, 1920, 1080, {642, 362}},
      {"phone.mp4", "1920x1080", true, 1920, 1080, {608, 1080}},
      {"small_phone.mp4", "320x180", true, 160, 160, {90, 160}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stored = scratch() / ("stored_" + c.name);
    // Odd sides can only be stored without chroma subsampling, hence yuv444p for the 641x361
    // source.
    make(stored, c.stored_size, {"-pix_fmt", c.stored_size == "641x361" ? "yuv444p" : "yuv420p"});
    const fs::path input = scratch() / c.name;
    if (c.rotated) {
      rotate(stored, input);
    } else {
      fs::rename(stored, input);
    }
    TranscodeOptions options;
    options.max_width = c.box_w;
    options.max_height = c.box_h;
    const std::string output =
        run_on_loop([&](asio::io_context& io) { return transcode_file(io, input.string(), options); });
    EXPECT_EQ(output_size(output), c.expected);
  }

  // No audio stream at all, under a name FFmpeg would take for an option.
  make(scratch() / "-silent.mp4", "320x240", {"-an"});
  const fs::path previous = fs::current_path();
  // The name starts with a dash only when given relative to the current folder; the full path used
  // to create the clip begins with a slash.
  fs::current_path(scratch());
  std::string output;
  // Catching any exception here lets the next line restore the working folder, which the whole
  // process shares.
  EXPECT_NO_THROW(output = transcode("-silent.mp4"));
  fs::current_path(previous);
  EXPECT_EQ(output_size(output), (std::pair<std::int64_t, std::int64_t>{320, 240}));
}

}  // namespace
}  // namespace vexmoor::transcoder::test
