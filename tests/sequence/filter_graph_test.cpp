// The sequence filter chain, value escaping and encoder arguments, and the
// escaping checked against the system FFmpeg's own filter-graph parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sequence/burn_in_font.hpp"
#include "sequence/filter_graph.hpp"
#include "support/temp_env.hpp"
#include "transcoder/process.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using transcoder::test::LogCapture;

// EXR frames arrive display-encoded from the decoder: only the matrix changes.
constexpr const char* TO_709 = "zscale=matrix=bt709:range=limited";
// Display-referred RGB: the matrix in the conversion to the output format.
constexpr const char* RGB_709 = "scale=out_color_matrix=bt709:out_range=limited,";
// Rounds odd sides up, 1013 to 1014, and follows a scale step, while the crop below rounds down,
// 999 to 998, for frames that are not scaled.
constexpr const char* PAD_EVEN = "pad=ceil(iw/2)*2:ceil(ih/2)*2";
constexpr const char* CROP_EVEN = "crop=trunc(iw/2)*2:trunc(ih/2)*2";
// Starts with a colon because it is appended straight after the text option. The font follows the
// frame height, 36 at 1080 lines, and the text ends 20 pixels above the bottom edge.
constexpr const char* DRAWTEXT_STYLE =
    ":fontsize=h/30:fontcolor=white:borderw=2:bordercolor=black:x=20:y=h-th-20";

// A detected sequence of the colour class of `suffix`, probed at width x height.
SequenceInfo sequence_of(const std::string& suffix, std::int64_t width, std::int64_t height,
                         std::int64_t first = 1) {
  SequenceInfo seq;
  seq.suffix = suffix;
  // The suffix alone sets the colour class here: .exr is linear, .dpx is log and anything else
  // counts as sRGB.
  seq.is_linear = suffix == ".exr";
  seq.is_log = suffix == ".dpx";
  seq.color_space = seq.is_linear ? "linear" : seq.is_log ? "log" : "srgb";
  seq.width = width;
  seq.height = height;
  // Ten frames with both ends included: a first frame of 1001 gives 1001..1010.
  seq.frame_range.first = first;
  seq.frame_range.last = first + 9;
  seq.frame_range.count = 10;
  return seq;
}

// A value is read twice, by the graph parser and then by the filter's option parser, so it is
// escaped twice in reverse order. A colon matters to the options, giving \: and then \\: once the
// graph level doubles the backslash. Commas, semicolons and brackets matter to the graph alone and
// get one backslash. A backslash ends as four, and a quote has three in front.
TEST(FilterEscapeTest, TwoPassesForOptionAndGraph) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\grades\show.cube)", R"(C\\:\\\\grades\\\\show.cube)"},
      {"/luts/plain_name-1.cube", "/luts/plain_name-1.cube"},
      {"lanczos", "lanczos"},
      {"bicubic:x", R"(bicubic\\:x)"},
      {"a'b", R"(a\\\'b)"},
      {"a,b;c[d]", R"(a\,b\;c\[d\])"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_filter_value(text), escaped) << text;
}

// Supplies LUT paths that exist and one that does not, because the chain builder treats the two
// differently.
class FilterChainTest : public ::testing::Test {
 protected:
  std::string lut(const std::string& name) const {
    const fs::path path = temp_.path() / name;
    // Creates the file on first use, so asking again for a name returns the same path. The header
    // line is enough here, since these tests build chains without running them.
    if (!fs::exists(path)) vexmoor::testing::write_file(path, "LUT_3D_SIZE 2\n");
    return path.string();
  }
  // Nothing creates this file, so the path stays missing for the whole test.
  std::string missing_lut() const { return (temp_.path() / "absent.cube").string(); }

 private:
  vexmoor::testing::TempDir temp_;
};

TEST_F(FilterChainTest, ChainPerSequenceAndSettings) {
  // Each row starts from default settings, applies its change and compares the whole chain, so an
  // extra, lost or reordered filter fails the row.
  struct Case {
    const char* what;
    SequenceInfo sequence;
    std::function<void(SequenceTranscodeSettings&)> change;
    std::string expected;
  };
  const auto none = [](SequenceTranscodeSettings&) {};
  // The expected chains insert these paths as they are, which holds as long as the temporary
  // folder's path has no character that needs escaping.
  const std::string cube = lut("grade.cube");
  // The upper-case extension checks that the LUT type is found regardless of case.
  const std::string three_dl = lut("grade.3DL");
  const std::string csp = lut("curve.csp");
  // An extension that is not a LUT type adds no filter, yet the chain still changes as it does for
  // a set LUT path.
  const std::string other = lut("look.txt");
  const std::string absent = missing_lut();
  SequenceInfo jpeg = sequence_of(".jpg", 1920, 1080);
  // This pixel format marks full-range YUV, so the frame needs a real matrix and range conversion
  // rather than the RGB step.
  jpeg.pixel_format = "yuvj420p";
  // Varies the transfer the DPX header declares, which the automatic log mode follows and an
  // explicit mode overrides.
  const auto dpx_declaring = [](DpxTransfer transfer) {
    SequenceInfo dpx = sequence_of(".dpx", 1920, 1080);
    dpx.dpx_transfer = transfer;
    return dpx;
  };
  // The expected chains come in two forms. Linear EXR, YUV JPEG and converted log frames go
  // through zscale and a 16-bit working format before the output format. Frames that are already
  // display RGB, or that pass a LUT, get the scale matrix right before the output format. A LUT
  // path selects the second form even when its file is missing; an empty path does not.
  const Case cases[] = {
      {"linear EXR, defaults", sequence_of(".exr", 1920, 1080), none,
       std::string(TO_709) + ",format=yuv444p16le,format=yuv420p"},
      {"LUT .cube", sequence_of(".exr", 1920, 1080), [&](auto& s) { s.lut_path = cube; },
       "lut3d=" + cube + "," + RGB_709 + "format=yuv420p"},
      {"LUT .3DL", sequence_of(".png", 1920, 1080), [&](auto& s) { s.lut_path = three_dl; },
       "lut3d=" + three_dl + "," + RGB_709 + "format=yuv420p"},
      {"LUT .csp", sequence_of(".png", 1920, 1080), [&](auto& s) { s.lut_path = csp; },
       "lut1d=" + csp + "," + RGB_709 + "format=yuv420p"},
      {"LUT other extension", sequence_of(".exr", 1920, 1080), [&](auto& s) { s.lut_path = other; },
       RGB_709 + std::string("format=yuv420p")},
      {"LUT missing still drops zscale", sequence_of(".exr", 1920, 1080),
       [&](auto& s) { s.lut_path = absent; }, RGB_709 + std::string("format=yuv420p")},
      {"empty LUT path is no LUT", sequence_of(".exr", 1920, 1080), [](auto& s) { s.lut_path = ""; },
       std::string(TO_709) + ",format=yuv444p16le,format=yuv420p"},
      {"DPX auto", sequence_of(".dpx", 1920, 1080), none,
       build_log_conversion_filter(LogCurve::Cineon, {}) + "," + TO_709 +
           ",format=yuv444p16le,format=yuv420p"},
      {"DPX with a LUT: the LUT takes over", sequence_of(".dpx", 1920, 1080),
       [&](auto& s) { s.lut_path = cube; }, "lut3d=" + cube + "," + RGB_709 + "format=yuv420p"},
      {"DPX none", sequence_of(".dpx", 1920, 1080), [](auto& s) { s.log_conversion = "none"; },
       RGB_709 + std::string("format=yuv420p")},
      {"DPX slog3 with premultiply keeps alpha", sequence_of(".dpx", 1920, 1080),
       [](auto& s) {
         // With premultiply on, the working format changes from yuv444p16le to yuva444p16le;
         // without the alpha plane the premultiply filter would have nothing to multiply by.
         s.log_conversion = "slog3";
         s.premultiply = true;
       },
       build_log_conversion_filter(LogCurve::SLog3, {}) + "," + TO_709 +
           ",format=yuva444p16le,premultiply=inplace=1,format=yuv420p"},
      {"DPX unknown mode", sequence_of(".dpx", 1920, 1080), [](auto& s) { s.log_conversion = "acescct"; },
       RGB_709 + std::string("format=yuv420p")},
      {"PNG with a log mode", sequence_of(".png", 1920, 1080), [](auto& s) { s.log_conversion = "slog3"; },
       RGB_709 + std::string("format=yuv420p")},
      {"premultiply", sequence_of(".png", 1920, 1080), [](auto& s) { s.premultiply = true; },
       "premultiply=inplace=1," + std::string(RGB_709) + "format=yuv420p"},
      {"odd size, no limits", sequence_of(".png", 999, 563), none,
       std::string(CROP_EVEN) + "," + RGB_709 + "format=yuv420p"},
      {"width limit only", sequence_of(".png", 3840, 2160), [](auto& s) { s.max_width = 1920; },
       "scale='min(1920,iw)':-2:flags=lanczos," + std::string(PAD_EVEN) + "," + RGB_709 + "format=yuv420p"},
      {"within limits", sequence_of(".png", 1280, 720),
       [](auto& s) {
         // 1280x720 fits both limits and has even sides, so neither scaling nor cropping appears.
         s.max_width = 1920;
         s.max_height = 1080;
       },
       RGB_709 + std::string("format=yuv420p")},
      {"prores_4444", sequence_of(".png", 1920, 1080), [](auto& s) { s.codec = "prores_4444"; },
       RGB_709 + std::string("format=yuva444p10le")},
      {"ProRes_4444_XQ", sequence_of(".png", 1920, 1080), [](auto& s) { s.codec = "ProRes_4444_XQ"; },
       RGB_709 + std::string("format=yuva444p10le")},
      {"ProRes_HQ", sequence_of(".png", 1920, 1080), [](auto& s) { s.codec = "ProRes_HQ"; },
       RGB_709 + std::string("format=yuv422p10le")},
      {"prores_other", sequence_of(".png", 1920, 1080), [](auto& s) { s.codec = "prores_raw"; },
       RGB_709 + std::string("format=yuv422p10le")},
      {"dnxhd keeps 4:2:2", sequence_of(".png", 1920, 1080), [](auto& s) { s.codec = "dnxhd"; },
       RGB_709 + std::string("format=yuv422p")},
      {"HEVC", sequence_of(".png", 1920, 1080), [](auto& s) { s.codec = "HEVC"; },
       RGB_709 + std::string("format=yuv420p10le")},
      {"h265", sequence_of(".png", 1920, 1080), [](auto& s) { s.codec = "h265"; },
       RGB_709 + std::string("format=yuv420p10le")},
      {"vp9", sequence_of(".png", 1920, 1080), [](auto& s) { s.codec = "vp9"; },
       RGB_709 + std::string("format=yuv420p")},
      {"JPEG: its own matrix and full range to Rec. 709, once", jpeg, none,
       std::string(TO_709) + ",format=yuv444p16le,format=yuv420p"},
      {"JPEG through a LUT: RGB from there", jpeg, [&](auto& s) { s.lut_path = cube; },
       "lut3d=" + cube + "," + RGB_709 + "format=yuv420p"},
      {"DPX declaring video: the matrix only", dpx_declaring(DpxTransfer::Video), none,
       RGB_709 + std::string("format=yuv420p")},
      {"DPX declaring linear: the display encoding only", dpx_declaring(DpxTransfer::Linear), none,
       build_log_conversion_filter(LogCurve::Linear, {}) + "," + TO_709 +
           ",format=yuv444p16le,format=yuv420p"},
      {"DPX declaring log", dpx_declaring(DpxTransfer::Log), none,
       build_log_conversion_filter(LogCurve::Cineon, {}) + "," + TO_709 +
           ",format=yuv444p16le,format=yuv420p"},
      {"DPX declaring video, explicit cineon", dpx_declaring(DpxTransfer::Video),
       [](auto& s) { s.log_conversion = "cineon"; },
       build_log_conversion_filter(LogCurve::Cineon, {}) + "," + TO_709 +
           ",format=yuv444p16le,format=yuv420p"},
      {"DPX declaring linear, explicit none", dpx_declaring(DpxTransfer::Linear),
       [](auto& s) { s.log_conversion = "none"; }, RGB_709 + std::string("format=yuv420p")},
      {"every step in order", sequence_of(".dpx", 4096, 2160, 1001),
       [&](auto& s) {
         // Fixes the order: LUT, premultiply, scale and pad, burn-in, matrix, output format.
         // Scaling comes before the text so that the font size follows the output height. The LUT
         // also removes the log conversion a .dpx would get, and the frame counter starts at the
         // sequence's own 1001.
         s.lut_path = cube;
         s.premultiply = true;
         s.max_height = 1080;
         s.burn_in_tc = true;
         s.codec = "prores_4444";
       },
       "lut3d=" + cube + ",premultiply=inplace=1" + ",scale=-2:'min(1080,ih)':flags=lanczos," + PAD_EVEN +
           ",drawtext=" + drawtext_font_option() + R"(:text=Frame\\: %{eif\\:n+1001\\:d} | %{pts\\:hms})" +
           DRAWTEXT_STYLE + "," + RGB_709 + "format=yuva444p10le"},
  };
  for (const Case& c : cases) {
    // Fresh settings for each row keep one row's change from leaking into the next.
    SequenceTranscodeSettings settings;
    c.change(settings);
    EXPECT_EQ(build_video_filters(c.sequence, settings), c.expected) << c.what;
  }
}

// A studio config's baked transform is the only colour step, whatever the
// frames and the chain's own colour settings; the rest of the chain stays.
TEST_F(FilterChainTest, DisplayLutReplacesEveryColourStep) {
  const std::string cube = lut("grade.cube");
  // The colon shows that this path is escaped as well. The .csp file goes to lut3d here, unlike a
  // .csp given as lut_path, which goes to lut1d.
  const std::string baked = "/work/job:1/display.csp";
  const std::string lut_filter = R"(lut3d=file=/work/job\\:1/display.csp)";
  // The LUT, gamma and log settings must leave no trace in the chain, while premultiply and the
  // width limit must still appear.
  const auto with_everything = [&](SequenceTranscodeSettings& s) {
    s.lut_path = cube;
    s.apply_gamma = false;
    s.log_conversion = "slog3";
    s.premultiply = true;
    s.max_width = 1920;
  };
  // One suffix for each colour class; the expected chain is the same for all three.
  for (const char* suffix : {".exr", ".dpx", ".png"}) {
    SCOPED_TRACE(suffix);
    SequenceTranscodeSettings plain;
    EXPECT_EQ(build_video_filters(sequence_of(suffix, 1920, 1080), plain, baked),
              lut_filter + "," + TO_709 + ",format=yuv444p16le,format=yuv420p");
    SequenceTranscodeSettings changed;
    with_everything(changed);
    // The 3840 pixel width exceeds the limit of 1920, so scale and pad appear. The matrix was
    // already applied by zscale, so no second matrix step comes before the output format.
    EXPECT_EQ(build_video_filters(sequence_of(suffix, 3840, 2160), changed, baked),
              lut_filter + "," + TO_709 + ",format=yuva444p16le,premultiply=inplace=1" +
                  ",scale='min(1920,iw)':-2:flags=lanczos," + PAD_EVEN + ",format=yuv420p");
  }
}

TEST_F(FilterChainTest, LutLineLoggedForEveryExistingFile) {
  const std::string other = lut("look.txt");
  SequenceTranscodeSettings settings;
  // Capturing starts before the first chain is built, so one text holds the lines of both runs.
  LogCapture capture;
  settings.lut_path = other;
  build_video_filters(sequence_of(".exr", 1920, 1080), settings);
  settings.lut_path = missing_lut();
  build_video_filters(sequence_of(".exr", 1920, 1080), settings);
  const std::string log = capture.text();
  // An existing file is logged even though its .txt extension adds no filter; the missing one must
  // not be logged.
  EXPECT_NE(log.find("  LUT: " + other), std::string::npos);
  EXPECT_EQ(log.find("  LUT: " + missing_lut()), std::string::npos);
}

TEST(LogConversionFilterTest, CurveOfEachModeOnLogFramesOnly) {
  // Mode names are matched exactly, so SLOG3 selects no curve, and neither does an empty mode.
  const std::pair<const char*, std::optional<LogCurve>> cases[] = {
      {"auto", LogCurve::Cineon}, {"cineon", LogCurve::Cineon}, {"slog2", LogCurve::SLog2},
      {"slog3", LogCurve::SLog3}, {"logc", LogCurve::LogC3},    {"none", std::nullopt},
      {"SLOG3", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& [mode, curve] : cases) {
    SequenceTranscodeSettings settings;
    settings.log_conversion = mode;
    EXPECT_EQ(log_curve_for(sequence_of(".dpx", 64, 48), settings), curve) << mode;
    // The mode has no effect on a frame that is not log, whatever it names.
    EXPECT_EQ(log_curve_for(sequence_of(".png", 64, 48), settings), std::nullopt) << mode;
    // Set last, because a LUT path switches the log curve off and would hide the result of the
    // checks above. The path alone is enough; this test creates no such file.
    settings.lut_path = "/luts/show.cube";
    EXPECT_EQ(log_curve_for(sequence_of(".dpx", 64, 48), settings), std::nullopt) << mode;
  }
}

TEST(ScaleFilterTest, ScaleCropOrNothing) {
  // A limit of zero or below means no limit, and an expected nullopt means that no filter is
  // added.
  struct Case {
    std::int64_t width, height;
    int max_width, max_height;
    const char* scaler;
    std::optional<std::string> expected;
  };
  const std::string pad = std::string(",") + PAD_EVEN;
  // With one limit, -2 lets FFmpeg derive the other side as an even number. With both, the frame
  // shrinks to fit: 1000x2000 under 1920x1080 gets a box of 1000x1080 and ends as 540x1080. The
  // min() keeps smaller frames from being enlarged. Padding follows scaling because fitting can
  // leave an odd side, while 3841x2161 needs no crop as it is scaled anyway. An unknown size of
  // 0x0 adds nothing, even with limits set.
  const Case cases[] = {
      {4096, 2160, 1920, 1080, "lanczos",
       "scale='min(1920,iw)':'min(1080,ih)':force_original_aspect_ratio=decrease:flags=lanczos" + pad},
      {3840, 2160, 1920, 0, "lanczos", "scale='min(1920,iw)':-2:flags=lanczos" + pad},
      {1920, 2000, 0, 1080, "bicubic", "scale=-2:'min(1080,ih)':flags=bicubic" + pad},
      {1920, 2000, -5, 1080, "bicubic", "scale=-2:'min(1080,ih)':flags=bicubic" + pad},
      {1000, 2000, 1920, 1080, "bicubic:x",
       "scale='min(1920,iw)':'min(1080,ih)':force_original_aspect_ratio=decrease:"
       "flags=bicubic\\\\:x" +
           pad},
      {3841, 2161, 1920, 0, "lanczos", "scale='min(1920,iw)':-2:flags=lanczos" + pad},  // scaling, no crop
      {1921, 1080, 3840, 2160, "lanczos", CROP_EVEN},                                   // within limits, odd
      {999, 563, 0, 0, "lanczos", CROP_EVEN},
      {1920, 1081, 0, 0, "lanczos", CROP_EVEN},
      {1920, 1080, 0, 0, "lanczos", std::nullopt},
      {1280, 720, 1920, 1080, "lanczos", std::nullopt},
      {0, 0, 1920, 1080, "lanczos", std::nullopt},  // not probed
      {0, 0, 0, 0, "lanczos", std::nullopt},
  };
  for (const Case& c : cases) {
    SequenceTranscodeSettings settings;
    settings.max_width = c.max_width;
    settings.max_height = c.max_height;
    settings.scaler = c.scaler;
    EXPECT_EQ(build_scale_filter(sequence_of(".png", c.width, c.height), settings), c.expected)
        << c.width << "x" << c.height << " limits " << c.max_width << "x" << c.max_height;
  }
}

TEST(BurnInFilterTest, StartNumberAndLabel) {
  // FFmpeg counts n from 0, so the number added to it is the one shown on the first frame.
  struct Case {
    std::int64_t first;
    std::optional<std::int64_t> start_frame;
    std::optional<std::string> label;
    std::string expected_text;
  };
  // A start frame of 0 counts as unset and falls back to the sequence's first frame, while -3 is
  // used as given and written as n+-3. An empty label adds no separator. The label needs a third
  // level of escaping for drawtext's own expansion: a percent sign becomes \% there and ends with
  // four backslashes, and a single backslash ends as eight.
  const Case cases[] = {
      {1001, std::nullopt, "Shot 010: take 2",
       R"(Frame\\: %{eif\\:n+1001\\:d} | %{pts\\:hms} | Shot 010\\: take 2)"},
      {1, 0, std::nullopt, R"(Frame\\: %{eif\\:n+1\\:d} | %{pts\\:hms})"},
      {1, 5, "", R"(Frame\\: %{eif\\:n+5\\:d} | %{pts\\:hms})"},
      {1001, -3, std::nullopt, R"(Frame\\: %{eif\\:n+-3\\:d} | %{pts\\:hms})"},
      {1, std::nullopt, R"(a,b;c[d]e'f:g\h%i)",
       R"(Frame\\: %{eif\\:n+1\\:d} | %{pts\\:hms} | a\,b\;c\[d\]e\\\'f\\:g\\\\\\\\h\\\\%i)"},
  };
  for (const Case& c : cases) {
    SequenceTranscodeSettings settings;
    settings.start_frame = c.start_frame;
    settings.burn_in_text = c.label;
    EXPECT_EQ(build_burnin_filter(sequence_of(".png", 1920, 1080, c.first), settings),
              "drawtext=" + drawtext_font_option() + ":text=" + c.expected_text + DRAWTEXT_STYLE);
  }
}

TEST(CodecArgsTest, ArgumentsPerCodecPresetAndCrf) {
  // The expected list is compared whole, so the order of the arguments counts as well as their
  // values.
  struct Case {
    const char* codec;
    const char* preset;
    std::optional<int> crf;
    Strings expected;
  };
  // These are the default colour settings, passed to x264 as one argument. The h264 rows carry
  // them; the rows that fall back to x264 do not.
  const Strings x264_tags{"-x264opts", "colorprim=bt709:transfer=bt709:colormatrix=bt709"};
  const auto x264 = [](const char* crf, const char* speed) {
    return Strings{"-c:v", "libx264", "-crf", crf, "-preset", speed, "-pix_fmt", "yuv420p"};
  };
  // The tags go at the very end, which is also where the colour metadata test looks for them.
  const auto with_tags = [&](Strings args) {
    args.insert(args.end(), x264_tags.begin(), x264_tags.end());
    return args;
  };
  const auto x265 = [](const char* crf, const char* speed) {
    return Strings{"-c:v", "libx265",  "-crf",        crf,      "-preset",
                   speed,  "-pix_fmt", "yuv420p10le", "-tag:v", "hvc1"};
  };
  // A bitrate of 0 makes libvpx-vp9 hold the quality given by the CRF instead of aiming at a
  // bitrate.
  const auto vp9 = [](const char* crf) { return Strings{"-c:v", "libvpx-vp9", "-crf", crf, "-b:v", "0"}; };
  // A lower qscale means higher quality, so it falls from 13 for LT to 5 for 4444 as the profile
  // number rises.
  const auto prores = [](const char* profile, const char* pix_fmt, const char* q) {
    return Strings{"-c:v",  "prores_ks", "-profile:v", profile,     "-pix_fmt",
                   pix_fmt, "-vendor",   "apl0",       "-qscale:v", q};
  };
  // The preset picks both speed and default CRF: high gives slow with 18 for x264 and 20 for x265.
  // An unknown preset acts as medium, and an explicit CRF replaces the default but not the speed.
  // For x265 and VP9 a CRF of 0 selects the preset's default instead. Codec names match in any
  // case, and unknown ones such as mpeg4 fall back to x264.
  const Case cases[] = {
      {"h264", "medium", std::nullopt, with_tags(x264("23", "medium"))},
      {"h264", "high", std::nullopt, with_tags(x264("18", "slow"))},
      {"H264", "low", 0, with_tags(x264("0", "fast"))},  // x264 takes CRF 0 as given
      {"h264", "custom", 30, with_tags(x264("30", "medium"))},
      {"h265", "high", std::nullopt, x265("20", "slow")},
      {"h265", "medium", 0, x265("26", "medium")},  // 0 means unset here
      {"HEVC", "low", 35, x265("35", "fast")},
      {"hevc", "other", std::nullopt, x265("26", "medium")},
      {"vp9", "high", std::nullopt, vp9("20")},
      {"vp9", "low", std::nullopt, vp9("40")},
      {"vp9", "custom", 0, vp9("30")},
      {"VP9", "medium", 15, vp9("15")},
      {"prores_422", "medium", std::nullopt, prores("2", "yuv422p10le", "11")},
      {"prores_hq", "medium", std::nullopt, prores("3", "yuv422p10le", "9")},
      {"ProRes_HQ", "medium", std::nullopt, prores("3", "yuv422p10le", "9")},
      {"prores_4444", "medium", std::nullopt, prores("4", "yuva444p10le", "5")},
      {"prores_lt", "medium", std::nullopt, prores("1", "yuv422p10le", "13")},
      {"dnxhd", "medium", std::nullopt, {"-c:v", "dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p"}},
      {"prores_raw", "medium", std::nullopt, x264("23", "medium")},
      {"mpeg4", "high", 0, x264("0", "slow")},
  };
  for (const Case& c : cases) {
    SequenceTranscodeSettings settings;
    settings.codec = c.codec;
    settings.preset = c.preset;
    settings.crf = c.crf;
    EXPECT_EQ(build_codec_args(settings), c.expected) << c.codec << " " << c.preset;
  }
}

TEST(ColorMetadataArgsTest, TagsFromSettings) {
  // One settings object is changed step by step, so each check builds on the values left by the
  // one before.
  SequenceTranscodeSettings settings;
  EXPECT_EQ(build_color_metadata_args(settings),
            (Strings{"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"}));
  settings.color_primaries = "bt2020";
  settings.color_trc = "smpte2084";
  settings.colorspace = "bt2020nc";
  EXPECT_EQ(build_color_metadata_args(settings),
            (Strings{"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"}));
  // x264 writes its own tags into the stream: they follow the settings too (a Display P3 monitor).
  settings.color_primaries = "smpte432";
  settings.color_trc = "iec61966-2-1";
  settings.colorspace = "bt709";
  const Strings args = build_codec_args(settings);
  // The default codec is h264, so the tag string is the last argument.
  EXPECT_EQ(args.back(), "colorprim=smpte432:transfer=iec61966-2-1:colormatrix=bt709");
}

// The escaping against FFmpeg's real filter-graph parser: one black frame
// through the chain, to the null muxer or to an MD5 of the picture.
class FilterGraphFfmpegTest : public ::testing::Test {
 protected:
  // The source lasts 0.04 s, one frame at its default 25 frames per second. The output goes to
  // stdout, which is where the md5 muxer leaves its sum. At the error level a clean run leaves
  // stderr empty, so callers can check it for complaints.
  transcoder::ProcessResult run_chain(const std::string& chain, const char* level = "error",
                                      const char* muxer = "null") {
    return transcoder::test::run_on_loop([&](asio::io_context& io) {
      transcoder::ProcessOptions options;
      options.argv = {
          transcoder::test::SYSTEM_FFMPEG,  "-hide_banner", "-nostdin", "-v", level, "-f", "lavfi", "-i",
          "color=c=black:s=320x240:d=0.04", "-vf",          chain,      "-f", muxer, "-"};
      options.timeout = std::chrono::seconds(60);
      return transcoder::run_process(io, std::move(options));
    });
  }

  vexmoor::testing::TempDir temp_;
};

// Holds the separators, brackets, quotes, backslashes and percent sign that the parsers treat
// specially, along with spaces, an equals sign and commas at the very end, where a lost character
// is easy to miss.
constexpr const char* AWKWARD_TEXT = R"(a,b;c[d]e'f:g\h%i =x\\ 'q' ,,)";
// The same label as drawtext's own text expansion reads it literally.
constexpr const char* AWKWARD_TEXT_FOR_DRAWTEXT = R"(a,b;c[d]e'f:g\\h\%i =x\\\\ 'q' ,,)";

TEST_F(FilterGraphFfmpegTest, EscapedValueReachesTheFilterUnchanged) {
  // The metadata filter prints the value it received.
  const auto run =
      run_chain("metadata=mode=add:key=vexmoor_probe:value=" + escape_filter_value(AWKWARD_TEXT) +
                    ",metadata=mode=print",
                "info");
  // The filter prints through the log at info level, which is why the run asks for that level
  // instead of the default.
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // The line break in the search string proves that the value ends where the text does, with
  // nothing lost or added after it.
  EXPECT_NE(run.stderr_text.find(std::string("vexmoor_probe=") + AWKWARD_TEXT + "\n"), std::string::npos)
      << run.stderr_text;
}

TEST_F(FilterGraphFfmpegTest, BurnInLabelIsDrawnAsTyped) {
  SequenceTranscodeSettings settings;
  settings.burn_in_tc = true;
  settings.burn_in_text = AWKWARD_TEXT;
  settings.codec = "h265";
  // Matches the generated 320x240 frame, so no scale or crop joins the chain. The first frame of
  // 1001 must agree with the number in the reference text.
  const SequenceInfo sequence = sequence_of(".png", 320, 240, 1001);
  const std::string chain = build_video_filters(sequence, settings);
  const auto whole = run_chain(chain);
  // Checks that the complete chain parses and runs, before the pictures are compared for the
  // burn-in filter alone.
  EXPECT_EQ(whole.exit_code, 0) << chain << "\n" << whole.stderr_text;
  EXPECT_EQ(whole.stderr_text, "");  // drawtext complains about a stray % only in its log

  // The same picture as the text read from a file, which no filter-graph escaping touches.
  const auto reference = [&](const std::string& label) {
    const fs::path text_file = temp_.path() / "burn-in.txt";
    // The colons stand bare because a file's content skips both parsers, but drawtext still
    // expands it, so labels passed here must have backslashes and percent signs escaped for that
    // step. The prefix must stay the same as the one build_burnin_filter writes.
    vexmoor::testing::write_file(text_file, "Frame: %{eif:n+1001:d} | %{pts:hms} | " + label);
    return run_chain("drawtext=" + drawtext_font_option() +
                         ":textfile=" + escape_filter_value(text_file.string()) + DRAWTEXT_STYLE,
                     "error", "md5");
  };
  // Runs the burn-in filter without the rest of the chain, because the reference has no output
  // format step and a different pixel format would change the MD5.
  const auto drawn = run_chain(build_burnin_filter(sequence, settings), "error", "md5");
  const auto expected = reference(AWKWARD_TEXT_FOR_DRAWTEXT);
  // Both runs must succeed first, since two failed runs could compare equal with empty output.
  ASSERT_EQ(drawn.exit_code, 0) << drawn.stderr_text;
  ASSERT_EQ(expected.exit_code, 0) << expected.stderr_text;
  EXPECT_EQ(drawn.stdout_text, expected.stdout_text);
  EXPECT_NE(reference("a,b;c[d]e'f:g").stdout_text, expected.stdout_text);  // the picture shows the label

  // The same label without its escaping breaks the graph.
  const auto raw = run_chain(std::string("drawtext=text=Shot ") + AWKWARD_TEXT + ",format=yuv420p");
  // The first bare comma ends the drawtext filter and the rest is read as further filters, so
  // FFmpeg must fail. This shows that the label really depends on the escaping.
  EXPECT_NE(raw.exit_code, 0);
}

TEST_F(FilterGraphFfmpegTest, LutPathWithColonCommaAndQuote) {
  // The folder brings a quote, a comma, a space and a colon, and the file name adds brackets and a
  // semicolon, so one path covers both parsing levels.
  const fs::path folder = temp_.path() / "grade's, v1:final";
  const fs::path cube = folder / "look[1];a.cube";
  // An identity cube with two points per axis, so 2 x 2 x 2 = 8 entries, red changing fastest.
  // Unlike the header-only files above, this one is loaded by FFmpeg and must be complete.
  vexmoor::testing::write_file(cube,
                               "LUT_3D_SIZE 2\n"
                               "0 0 0\n1 0 0\n0 1 0\n1 1 0\n"
                               "0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
  SequenceTranscodeSettings settings;
  settings.lut_path = cube.string();
  const std::string chain = build_video_filters(sequence_of(".exr", 320, 240), settings);
  // Without this check a chain that had dropped the LUT would also run cleanly, and the test would
  // pass without trying the path.
  ASSERT_EQ(chain.rfind("lut3d=", 0), 0u) << chain;
  const auto run = run_chain(chain);
  EXPECT_EQ(run.exit_code, 0) << chain << "\n" << run.stderr_text;

  // A path to no file at all is refused by lut3d, so the run above really read the cube.
  const auto wrong = run_chain("lut3d=" + escape_filter_value((folder / "nope.cube").string()));
  // Uses the same folder with a missing file name, so the failure comes from the absent cube.
  EXPECT_NE(wrong.exit_code, 0);
}

}  // namespace
}  // namespace vexmoor::sequence
