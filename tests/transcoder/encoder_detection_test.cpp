// Encoder detection on a stand-in FFmpeg: the per-system chains, the skip
// list, test encodes that fail or hang, the async and one-at-a-time runs,
// and the CPU thread rule.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "config/settings.hpp"
#include "transcoder/encoder_detection.hpp"
#include "transcoder/fake_ffmpeg.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::transcoder::test::detection {
namespace {

using Strings = std::vector<std::string>;
// Fields are type, encoder and hwaccel. The CPU entry has the type "cpu" in a chain, while a
// description that falls back to libx264 has no type at all.
const ChainEntry CPU{"cpu", "libx264", std::nullopt};
const ChainEntry NVENC{"nvenc", "h264_nvenc", "cuda"};
const ChainEntry QSV{"qsv", "h264_qsv", "qsv"};
const ChainEntry AMF{"amf", "h264_amf", "d3d11va"};
const ChainEntry VAAPI{"vaapi", "h264_vaapi", "vaapi"};
const ChainEntry VIDEOTOOLBOX{"videotoolbox", "h264_videotoolbox", "videotoolbox"};

// Points the settings at a fake FFmpeg in the scratch folder and replaces the detected system with
// a made-up one, so each chain can be tested on any host. Tests start as Windows and call
// use_system() to change that.
class EncoderDetectionTest : public ToolSettingsTest {
 protected:
  EncoderDetectionTest() : fake(scratch() / "fake") {
    use_tools(fake.path().string(), SYSTEM_FFPROBE);
    use_system("Windows");
  }
  // Clears the override, which would otherwise carry over into later tests.
  ~EncoderDetectionTest() override { set_detection_environment_for_tests(std::nullopt); }

  // The default device path does not exist, so VAAPI is ruled out even on a host that has it. The
  // one-second test limit cuts off a hanging encode quickly but leaves room for the 0.3-second
  // slow ones.
  void use_system(const std::string& os, std::string vaapi_device = "/nonexistent/renderD128") {
    DetectionEnvironment env;
    env.os_name = os;
    env.vaapi_device = std::move(vaapi_device);
    env.listing_timeout = std::chrono::seconds(5);
    env.test_timeout = std::chrono::seconds(1);
    env.logical_processors = 8;
    set_detection_environment_for_tests(env);
  }

  EncoderDescription detect(Strings skip = {}) {
    return run_on_loop([&](asio::io_context& io) { return detect_gpu(io, skip); });
  }

  // Keeps the order of the calls, so comparing it checks both which encoders were tried and in
  // what sequence. It covers every test encode since the fixture was built, not just the last
  // detection.
  Strings tested() const {
    Strings encoders;
    for (const auto& call : fake.test_encodes()) encoders.push_back(FakeFfmpeg::encoder_of(call));
    return encoders;
  }

  FakeFfmpeg fake;
};

// A system without a chain of its own, such as FreeBSD, gets the CPU entry alone.
TEST(EncoderChainTest, EachSystemHasItsChainEndingInLibx264) {
  EXPECT_EQ(encoder_chain_for("Darwin"), (EncoderChain{VIDEOTOOLBOX, CPU}));
  EXPECT_EQ(encoder_chain_for("Windows"), (EncoderChain{NVENC, QSV, AMF, CPU}));
  EXPECT_EQ(encoder_chain_for("Linux"), (EncoderChain{NVENC, VAAPI, QSV, CPU}));
  EXPECT_EQ(encoder_chain_for("FreeBSD"), (EncoderChain{CPU}));
}

TEST(EncoderChainTest, TestEncodeCommandPerGpuType) {
  const Strings tail{"-f", "lavfi", "-i", "color=black:s=256x256:d=0.1:rate=30"};
  // Builds the command in FFmpeg's order: hardware options must stand before the -i they apply to,
  // while filter and encoder options belong to the output after it. One frame goes to the null
  // muxer, so no file is written.
  const auto expected = [&](Strings input, Strings filter, const std::string& encoder) {
    Strings args{"ff", "-hide_banner", "-y"};
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), tail.begin(), tail.end());
    args.insert(args.end(), filter.begin(), filter.end());
    args.insert(args.end(), {"-c:v", encoder, "-frames:v", "1", "-f", "null", "-"});
    return args;
  };
  EXPECT_EQ(test_encoder_arguments("ff", "h264_nvenc", "nvenc"),
            expected({"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"},
                     {"-vf", "format=nv12,hwupload_cuda"}, "h264_nvenc"));
  EXPECT_EQ(test_encoder_arguments("ff", "h264_qsv", "qsv"),
            expected({"-hwaccel", "qsv", "-hwaccel_output_format", "qsv"},
                     {"-vf", "format=nv12,hwupload=extra_hw_frames=64"}, "h264_qsv"));
  EXPECT_EQ(test_encoder_arguments("ff", "h264_vaapi", "vaapi"),
            expected({"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-hwaccel", "vaapi",
                      "-hwaccel_output_format", "vaapi"},
                     {"-vf", "format=nv12,hwupload"}, "h264_vaapi"));
  // AMF names no hardware output format and its filter has no upload step, unlike the three GPU
  // types above.
  EXPECT_EQ(test_encoder_arguments("ff", "h264_amf", "amf"),
            expected({"-hwaccel", "d3d11va"}, {"-vf", "format=nv12"}, "h264_amf"));
  // VideoToolbox needs neither input options nor a filter.
  EXPECT_EQ(test_encoder_arguments("ff", "h264_videotoolbox", "videotoolbox"),
            expected({}, {}, "h264_videotoolbox"));
}

TEST(EncoderChainTest, CpuThreadRule) {
  struct Case {
    config::Json setting;
    int processors;
    int expected;
  };
  // Strings are stricter than numbers: "6.5" falls back to 4 although 6.9 is accepted, but blanks
  // around " 5 " are allowed. true counts as 1, and false as 0, which falls back. The 1e300 rows
  // check that huge values are limited without an integer overflow.
  const Case cases[] = {
      {"auto", 8, 4},  {"max", 8, 8},  {"6", 8, 6},    {"16", 8, 8},
      {"fast", 8, 4},  {"0", 8, 4},    {"auto", 1, 1}, {"6.5", 8, 4},
      {6.9, 8, 6},     {3, 8, 3},      {"-2", 8, 4},   {" 5 ", 8, 5},
      {nullptr, 8, 4}, {true, 8, 1},   {"auto", 3, 1}, {config::Json::array(), 8, 4},
      {-3, 8, 4},      {0, 8, 4},      {-0.5, 8, 4},   {false, 8, 4},
      {1e300, 8, 8},   {-1e300, 8, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpu_threads_for(c.setting, c.processors), c.expected)
        << c.setting.dump() << " on " << c.processors;
  }
}

// An empty call list shows that not even the encoder listing was requested.
TEST_F(EncoderDetectionTest, GpuSwitchedOffUsesLibx264WithoutAnyChild) {
  config::get_settings().use_gpu = false;
  const EncoderDescription result = detect();
  EXPECT_EQ(result.to_json().dump(),
            R"({"type":null,"encoder":"libx264","hwaccel":null,"hwaccel_output_format":null,)"
            R"("fallback_available":false,"all_encoders":[["cpu","libx264",null]]})");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(EncoderDetectionTest, MacVideoToolboxPassing) {
  use_system("Darwin");
  fake.set_listing({"h264_videotoolbox", "libx264"});
  const EncoderDescription result = detect();
  // Compares the serialised text, so key order and explicit nulls count too. The output format is
  // null here although hwaccel is set.
  EXPECT_EQ(
      result.to_json().dump(),
      R"({"type":"videotoolbox","encoder":"h264_videotoolbox","hwaccel":"videotoolbox",)"
      R"("hwaccel_output_format":null,"fallback_available":true,)"
      R"("all_encoders":[["videotoolbox","h264_videotoolbox","videotoolbox"],["cpu","libx264",null]]})");
  EXPECT_EQ(fake.listings(), 1u);
}

// NVENC fails and drops out of all_encoders. QSV comes next in the chain and wins, yet AMF is
// still tested so that the list holds only working fallbacks. libx264 is added without a test
// encode.
TEST_F(EncoderDetectionTest, WindowsFirstWorkingCandidateWinsAndAllAreTested) {
  fake.set_listing({"h264_nvenc", "h264_qsv", "h264_amf", "libx264"});
  fake.fail_test("h264_nvenc");
  const EncoderDescription result = detect();
  EXPECT_EQ(result.type, "qsv");
  EXPECT_EQ(result.encoder, "h264_qsv");
  EXPECT_EQ(result.hwaccel_output_format, "qsv");
  EXPECT_TRUE(result.fallback_available);
  EXPECT_EQ(result.all_encoders, (EncoderChain{QSV, AMF, CPU}));
  EXPECT_EQ(tested(), (Strings{"h264_nvenc", "h264_qsv", "h264_amf"}));
}

// QSV and AMF are listed and would pass, but skipping them happens before their test encodes, so
// only NVENC is tried. With just the CPU entry left, there is no further fallback.
TEST_F(EncoderDetectionTest, SkippedEncodersArePassedOverAfterTheListingTest) {
  fake.set_listing({"h264_nvenc", "h264_qsv", "h264_amf", "libx264"});
  fake.fail_test("h264_nvenc");
  const EncoderDescription result = detect({"h264_qsv", "h264_amf"});
  EXPECT_FALSE(result.type.has_value());
  EXPECT_EQ(result.encoder, "libx264");
  EXPECT_FALSE(result.fallback_available);
  EXPECT_EQ(result.all_encoders, (EncoderChain{CPU}));
  EXPECT_EQ(tested(), (Strings{"h264_nvenc"}));
}

// libx264 is neither listed nor allowed by the skip list, yet detection still returns it: the
// result always describes some encoder.
TEST_F(EncoderDetectionTest, SkippingLibx264TooLeavesTheCpuDescriptionWithTheWorkingList) {
  fake.set_listing({"h264_nvenc", "h264_qsv", "h264_amf"});
  fake.fail_test("h264_nvenc");
  fake.fail_test("h264_qsv");
  fake.fail_test("h264_amf");
  LogCapture log;
  const EncoderDescription result = detect({"libx264"});
  EXPECT_EQ(result.encoder, "libx264");
  EXPECT_EQ(result.all_encoders, (EncoderChain{CPU}));  // nothing worked: the single CPU entry
  EXPECT_NE(log.text().find("No GPU encoders available, falling back to CPU"), std::string::npos);
}

TEST_F(EncoderDetectionTest, LinuxListingAndDeviceDecideWhatIsTested) {
  use_system("Linux");
  fake.set_listing({"h264_vaapi", "h264_qsv", "libx264"});  // no h264_nvenc in this build
  LogCapture log;
  const EncoderDescription result = detect();
  EXPECT_EQ(result.encoder, "h264_qsv");
  EXPECT_EQ(result.all_encoders, (EncoderChain{QSV, CPU}));
  // NVENC is not listed and the VAAPI node is missing: neither starts a process.
  EXPECT_EQ(tested(), (Strings{"h264_qsv"}));
  // The message names the usual device path even though the fixture configured a different one.
  EXPECT_NE(log.text().find("VAAPI device not found: /dev/dri/renderD128"), std::string::npos);

  // A plain file at the configured path is enough to pass the device check. VAAPI stands before
  // QSV in the Linux chain, so it now wins.
  const auto device = scratch() / "renderD128";
  vexmoor::testing::write_file(device, "");
  use_system("Linux", device.string());
  EXPECT_EQ(detect().encoder, "h264_vaapi");
}

TEST_F(EncoderDetectionTest, NoListingOrNoFfmpegMeansCpu) {
  fake.set_listing({});
  EXPECT_EQ(detect().encoder, "libx264");
  EXPECT_EQ(tested(), Strings{});

  // A program that cannot be started must end in the CPU result, not in an exception.
  use_tools((scratch() / "missing-ffmpeg").string(), SYSTEM_FFPROBE);
  const EncoderDescription result = detect();
  EXPECT_EQ(result.encoder, "libx264");
  EXPECT_EQ(result.all_encoders, (EncoderChain{CPU}));
}

// The hang counts as a failed test: after the one-second limit, detection moves on to QSV.
TEST_F(EncoderDetectionTest, HangingTestEncodeIsKilledAtItsTimeOut) {
  fake.set_listing({"h264_nvenc", "h264_qsv", "libx264"});
  fake.hang_test("h264_nvenc");
  LogCapture log;
  const EncoderDescription result = detect();
  EXPECT_EQ(result.encoder, "h264_qsv");
  EXPECT_NE(log.text().find("Encoder h264_nvenc test timed out"), std::string::npos);
}

// Starts two detections on one loop next to a timer. The marks show whether their test encodes
// overlapped, and the tick count shows whether the loop stayed free.
TEST_F(EncoderDetectionTest, DetectionsRunOneAtATimeWithoutHoldingTheLoop) {
  fake.set_listing({"h264_nvenc", "h264_qsv", "h264_amf", "libx264"});
  for (const char* encoder : {"h264_nvenc", "h264_qsv", "h264_amf"}) fake.slow_test(encoder);
  int ticks = 0;
  std::vector<std::string> results;
  asio::io_context io;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, detect_gpu(io), [&](std::exception_ptr e, EncoderDescription d) {
      ASSERT_FALSE(e);
      results.push_back(d.encoder);
    });
  }
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        asio::steady_timer timer(io);
        // Ends once both detections have reported, which lets io.run() return.
        while (results.size() < 2) {
          timer.expires_after(std::chrono::milliseconds(20));
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(results, (Strings{"h264_nvenc", "h264_nvenc"}));
  // Six test encodes of 0.3 s each: the loop went on ticking meanwhile.
  EXPECT_GT(ticks, 20);
  const Strings marks = fake.test_marks();
  // Two detections with three encodes each write a start and an end mark, hence 12. This must be
  // an ASSERT, because the loop below reads marks in pairs.
  ASSERT_EQ(marks.size(), 12u);
  for (std::size_t i = 0; i < marks.size(); i += 2) {
    EXPECT_EQ(marks[i].rfind("start ", 0), 0u) << i;
    // substr(6) removes "start ", so each end mark must directly follow the start of the same
    // encoder. Two starts in a row would mean overlapping encodes.
    EXPECT_EQ(marks[i + 1], "end " + marks[i].substr(6)) << "test encodes overlapped at " << i;
  }
}

// The search begins after the failed encoder in the chain, here after NVENC on Windows, and stops
// at the first one that works.
TEST_F(EncoderDetectionTest, NextFallbackEncoder) {
  fake.set_listing({});  // not consulted
  const auto next = [&](Strings skip) {
    return run_on_loop(
        [&](asio::io_context& io) { return get_next_fallback_encoder(io, "h264_nvenc", skip); });
  };
  const auto qsv = next({});
  ASSERT_TRUE(qsv.has_value());
  EXPECT_EQ(qsv->encoder, "h264_qsv");
  EXPECT_TRUE(qsv->fallback_available);
  // Unlike full detection, this path leaves the list of working encoders empty, and AMF is not
  // tested once QSV has passed.
  EXPECT_TRUE(qsv->all_encoders.empty());
  EXPECT_EQ(tested(), (Strings{"h264_qsv"}));

  // With both remaining GPU encoders failing, libx264 is the last resort and has nothing behind
  // it.
  fake.fail_test("h264_qsv");
  fake.fail_test("h264_amf");
  const auto cpu = next({});
  ASSERT_TRUE(cpu.has_value());
  EXPECT_EQ(cpu->encoder, "libx264");
  EXPECT_FALSE(cpu->fallback_available);

  // When everything after NVENC is skipped, the result is nullopt, whereas detect_gpu() would
  // still describe the CPU.
  EXPECT_FALSE(next({"h264_qsv", "h264_amf", "libx264"}).has_value());
}

}  // namespace
}  // namespace vexmoor::transcoder::test::detection
