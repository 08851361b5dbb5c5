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

const std::string S = "scale='min(1920,iw)':'min(1080,ih)':force_original_aspect_ratio=decrease";
const std::string P = "pad=ceil(iw/2)*2:ceil(ih/2)*2";

VideoInfo sized(std::int64_t width, std::int64_t height) {
  VideoInfo info;
  info.width = width;
  info.height = height;
  info.pix_fmt = "yuv420p";
  return info;
}

EncoderChoice choice(const std::string& encoder, const std::optional<std::string>& hwaccel,
                     const std::optional<std::string>& format, const std::optional<std::string>& gpu) {
  return {encoder, hwaccel, format, gpu};
}

const EncoderChoice LIBX264 = choice("libx264", std::nullopt, std::nullopt, std::nullopt);
const EncoderChoice NVENC = choice("h264_nvenc", "cuda", "cuda", "nvenc");
const EncoderChoice QSV = choice("h264_qsv", "qsv", "qsv", "qsv");
const EncoderChoice VAAPI = choice("h264_vaapi", "vaapi", "vaapi", "vaapi");
const EncoderChoice AMF = choice("h264_amf", "d3d11va", std::nullopt, "amf");
const EncoderChoice VIDEOTOOLBOX = choice("h264_videotoolbox", "videotoolbox", std::nullopt, "videotoolbox");

// The options between "-y" and "-i", and the "-vf" value (empty when left out).
std::pair<Strings, std::string> shape_of(const Strings& args) {
  const auto input = std::find(args.begin(), args.end(), "-i");
  Strings before(std::find(args.begin(), args.end(), "-y") + 1, input);
  const auto vf = std::find(args.begin(), args.end(), "-vf");
  return {before, vf == args.end() ? "" : *(vf + 1)};
}

TEST(TranscodeCommandTest, HardwareOptionsAndFiltersPerEncoder) {
  const Strings cuda{"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"};
  const Strings qsv{"-hwaccel", "qsv", "-hwaccel_output_format", "qsv"};
  const Strings vaapi{"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-hwaccel", "vaapi",
                      "-hwaccel_output_format", "vaapi"};
  struct Case {
    EncoderChoice encoder;
    Strings before_input;
    std::string within_box;
    std::string beyond_box;
  };
  const Case cases[] = {
      {LIBX264, {}, "", S + "," + P},
      {NVENC, cuda, "", "scale_cuda='min(1920,iw)':'min(1080,ih)':force_original_aspect_ratio=decrease"},
      {QSV, qsv, "", "scale_qsv=w='min(1920,iw)':h='min(1080,ih)'"},
      {VAAPI, vaapi, "", "scale_vaapi=w='min(1920,iw)':h='min(1080,ih)'"},
      {AMF, {"-hwaccel", "d3d11va"}, "format=nv12", S + "," + P + ",format=nv12"},
      {VIDEOTOOLBOX, {"-hwaccel", "videotoolbox"}, "", S + "," + P},
  };
  for (const Case& c : cases) {
    for (const auto& [info, expected_vf] :
         {std::pair{sized(1280, 720), c.within_box}, std::pair{sized(3840, 2160), c.beyond_box},
          std::pair{sized(1080, 1920), c.beyond_box}, std::pair{VideoInfo{}, c.within_box}}) {
      const auto args = build_transcode_arguments("ff", "in.mov", "out.mp4", {}, info, c.encoder, 4);
      const auto [before, vf] = shape_of(args);
      EXPECT_EQ(before, c.before_input) << c.encoder.encoder;
      EXPECT_EQ(vf, expected_vf) << c.encoder.encoder << " " << info.width.value_or(0) << "x"
                                 << info.height.value_or(0);
      const bool has_threads = std::find(args.begin(), args.end(), "-threads") != args.end();
      EXPECT_EQ(has_threads, c.encoder.encoder == "libx264") << c.encoder.encoder;
    }
  }
}

TEST(TranscodeCommandTest, WholeLineOfA4kInputOnLibx264) {
  TranscodeOptions options;
  options.crf = 23;
  EXPECT_EQ(build_transcode_arguments("ff", "in.mov", "out.mp4", options, sized(3840, 2160), LIBX264, 4),
            (Strings{"ff", "-y", "-i", "in.mov", "-vf", S + "," + P, "-c:v", "libx264", "-crf", "23", "-preset",
                     "medium", "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2", "-threads", "4",
                     "-movflags", "+faststart", "-pix_fmt", "yuv420p", "-progress", "pipe:1", "-stats_period",
                     "0.5", "out.mp4"}));
}

TEST(TranscodeCommandTest, FilterBuildersForOtherOutputFormats) {
  // Frames decoded to system memory are uploaded first.
  EXPECT_EQ(build_video_filters(1920, 1080, "h264_nvenc", "cuda", std::nullopt, "nvenc", 3840, 2160, "yuv420p"),
            "format=nv12,hwupload_cuda,scale_cuda='min(1920,iw)':'min(1080,ih)':force_original_aspect_ratio=decrease");
  EXPECT_EQ(build_video_filters(1920, 1080, "h264_qsv", "qsv", "", "qsv", 640, 480, "yuv420p"),
            "format=nv12,hwupload=extra_hw_frames=64");
  EXPECT_EQ(build_video_filters(1920, 1080, "h264_vaapi", "vaapi", std::nullopt, "vaapi", 640, 480, "yuv420p"),
            "format=nv12,hwupload");
  EXPECT_EQ(build_video_filters(1280, 720, "h264_x", std::nullopt, std::nullopt, "other", 3840, 2160, "yuv420p"), "");
  EXPECT_EQ(build_hwaccel_input_flags("cuda", std::nullopt, "nvenc"), (Strings{"-hwaccel", "cuda"}));

  EXPECT_EQ(build_scale_filter(1920, 1080, "h264_vaapi", "vaapi", 640, 480), "format=nv12,hwupload");
  EXPECT_EQ(build_scale_filter(1920, 1080, "libx264", std::nullopt, 640, 480), "");
  EXPECT_EQ(build_scale_filter(1920, 1080, "h264_nvenc", "cuda", 3840, 2160),
            "scale_cuda='min(1920,iw)':'min(1080,ih)':force_original_aspect_ratio=decrease");
  EXPECT_EQ(build_scale_filter(1920, 1080, "h264_nvenc", std::nullopt, 3840, 2160), S + "," + P);
  EXPECT_EQ(build_scale_filter(1920, 1080, "h264_vaapi", "vaapi", 3840, 2160),
            "format=nv12,hwupload,scale_vaapi=w='min(1920,iw)':h='min(1080,ih)'");
}

using Report = std::tuple<int, double, std::string>;

class VideoTranscodeTest : public ToolSettingsTest {
 protected:
  VideoTranscodeTest() : fake(scratch() / "fake") {
    test_media();  // made before TMPDIR points into this test's scratch folder
    env_.set("TMPDIR", scratch().string());
    use_tools(fake.path().string(), SYSTEM_FFPROBE);
    use_system("Windows");
    fake.set_listing({"h264_nvenc", "h264_qsv", "h264_amf", "h264_vaapi", "libx264"});
  }
  ~VideoTranscodeTest() override { set_detection_environment_for_tests(std::nullopt); }

  void use_system(const std::string& os, const std::string& vaapi_device = "/nonexistent") {
    DetectionEnvironment env;
    env.os_name = os;
    env.vaapi_device = vaapi_device;
    env.logical_processors = 2;
    set_detection_environment_for_tests(env);
  }

  std::string transcode(const std::string& input, bool force_cpu = false) {
    TranscodeOptions options;
    options.force_cpu = force_cpu;
    options.progress_callback = [this](int p, double fps, const std::string& eta) {
      reports.emplace_back(p, fps, eta);
    };
    return run_on_loop([&](asio::io_context& io) { return transcode_file(io, input, options); });
  }

  Strings transcode_encoders() const {
    Strings encoders;
    for (const auto& call : fake.transcodes()) encoders.push_back(FakeFfmpeg::encoder_of(call));
    return encoders;
  }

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
  std::vector<Report> reports;
};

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
  EXPECT_EQ(tested, (Strings{"h264_nvenc", "h264_qsv", "h264_amf", "h264_qsv", "h264_amf", "h264_amf"}));
  const auto zeros = std::count(reports.begin(), reports.end(), Report{0, 0.0, "--:--"});
  EXPECT_EQ(zeros, 3);
  EXPECT_EQ(reports.back(), (Report{100, 0.0, "00:00"}));

  const auto calls = fake.transcodes();
  EXPECT_EQ(shape_of(calls[2]).second, "format=nv12");  // AMF within the box
  EXPECT_EQ(shape_of(calls[3]).first, Strings{});        // libx264: no hardware options
}

TEST_F(VideoTranscodeTest, LinuxChainIncludingVaapiEndsOnLibx264) {
  const auto device = scratch() / "renderD128";
  vexmoor::testing::write_file(device, "");
  use_system("Linux", device.string());
  fake.fail_run("h264_nvenc", "Error reinitializing filters!");
  fake.fail_run("h264_vaapi", "Failed setup for format vaapi: hwaccel initialisation returned error.");
  fake.fail_run("h264_qsv", "Conversion failed!");
  transcode(test_media().video.string());
  EXPECT_EQ(transcode_encoders(), (Strings{"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"}));
  EXPECT_EQ(shape_of(fake.transcodes()[1]).first,
            (Strings{"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-hwaccel", "vaapi",
                     "-hwaccel_output_format", "vaapi"}));
}

TEST_F(VideoTranscodeTest, WorkingHardwareEncoderIsUsedOnce) {
  const std::string output = transcode(test_media().video.string());
  EXPECT_EQ(vexmoor::testing::read_file(output), "fake h264_nvenc output");
  EXPECT_EQ(transcode_encoders(), Strings{"h264_nvenc"});
  EXPECT_EQ(reports.back(), (Report{100, 0.0, "00:00"}));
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
  for (int i = 0; i < 20000; ++i) long_line += "frame=  " + std::to_string(i) + " fps= 25 q=28.0 size= 1kB\r";
  const Case cases[] = {
      {"corrupt input", [&] { fake.fail_run("libx264", "Invalid data found when processing input"); },
       "FFmpeg error: Input video file appears to be corrupted"},
      {"very long line", [&] { fake.fail_run("libx264", long_line + "\nError reinitializing filters!"); },
       "FFmpeg error: HWACCEL_FILTER_ERROR: Hardware filter chain failed"},
      {"killed", [&] { fs::remove(scratch() / "fake" / "fail_run_libx264"); fake.kill_run("libx264"); },
       "FFmpeg error: FFmpeg failed with code 4294967287. Check logs for details."},
  };
  for (const Case& c : cases) {
    fs::remove(scratch() / "fake" / "calls");
    c.arrange();
    LogCapture log;
    EXPECT_EQ(failure_of(input), c.failure) << c.what;
    EXPECT_EQ(transcode_encoders(), Strings{"libx264"}) << c.what;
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

TEST_F(VideoTranscodeTest, MissingInputOrFfmpeg) {
  const std::string missing = (scratch() / "nope.mov").string();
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
  config::get_settings().use_gpu = false;
  // A 4 s clip with a dotted name, long enough for several progress blocks.
  const fs::path input = scratch() / "clip.final.mov";
  const ProcessResult made = run_on_loop([&](asio::io_context& io) {
    ProcessOptions options;
    options.argv = {SYSTEM_FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30",
                    "-f", "lavfi", "-i", "sine", "-t", "4", "-c:v", "mpeg4", "-c:a", "pcm_s16le", input.string()};
    return run_process(io, std::move(options));
  });
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;

  const std::string output = transcode(input.string());
  EXPECT_EQ(output, (scratch() / "clip.final_transcoded.mp4").string());
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back(), (Report{100, 0.0, "00:00"}));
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

}  // namespace
}  // namespace vexmoor::transcoder::test
