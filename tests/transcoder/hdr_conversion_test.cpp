// HDR, BT.2020 and 10-bit sources become 8-bit BT.709 SDR: the colour
// classes, the command lines of every road, and real encodes of clips with
// patches at known signal levels, checked against values computed here from
// the published formulas (ST 2084, ARIB STD-B67, BT.2087, the Möbius curve,
// BT.1886, BT.709 Y'CbCr).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>

#include "config/settings.hpp"
#include "transcoder/colour.hpp"
#include "transcoder/fake_ffmpeg.hpp"
#include "transcoder/hdr_lut.hpp"
#include "transcoder/process.hpp"
#include "transcoder/thumbnail.hpp"
#include "transcoder/transcoder_test_support.hpp"
#include "transcoder/video_transcode.hpp"

namespace vexmoor::transcoder::test::hdr_case {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Rgb = std::array<double, 3>;

constexpr int PATCHES = 6;
constexpr int WIDTH = 192;
constexpr int HEIGHT = 64;
// 192 / 6 = 32 luma columns for each patch, which is 16 in the half-width chroma planes.
constexpr int PATCH = WIDTH / PATCHES;  // side by side

// ---- Published formulas ---------------------------------------------------

// SMPTE ST 2084.
constexpr double M1 = 2610.0 / 16384, M2 = 2523.0 / 4096 * 128;
constexpr double C1 = 3424.0 / 4096, C2 = 2413.0 / 4096 * 32, C3 = 2392.0 / 4096 * 32;
// The max() turns signals below the curve's foot into 0 instead of a negative base for pow(). At
// signal 1, p is 1 and 1 - C1 equals C2 - C3 (0.1640625), so the result is exactly 10000.
double pq_eotf(double signal) {  // cd/m²
  const double p = std::pow(signal, 1 / M2);
  return 10000 * std::pow(std::max(p - C1, 0.0) / (C2 - C3 * p), 1 / M1);
}
// Lets the PQ patches be specified in cd/m²: 203 becomes a signal of about 0.58 and 100 about
// 0.51.
double pq_inverse_eotf(double nits) {
  const double y = std::pow(nits / 10000, M1);
  return std::pow((C1 + C2 * y) / (1 + C3 * y), M2);
}

// ARIB STD-B67 / BT.2100 HLG, on a 1000 cd/m² display (system gamma 1.2).
constexpr double HLG_A = 0.17883277, HLG_B = 1 - 4 * HLG_A;
// Chosen so that the two branches below meet: at signal 0.5 the square gives 0.25 / 3 = 1/12, and
// the exponential gives (4A + B) / 12 = 1/12.
const double HLG_C = 0.5 - HLG_A * std::log(4 * HLG_A);
double hlg_inverse_oetf(double signal) {
  return signal <= 0.5 ? signal * signal / 3 : (std::exp((signal - HLG_C) / HLG_A) + HLG_B) / 12;
}
// Brightness scales by the scene luminance to the power 0.2, applied equally to the three channels
// so their ratios stay. For a grey signal of 0.75 the scene value is about 0.265, and 1000 *
// 0.265^1.2 is about 203 cd/m², the reference white used below.
Rgb hlg_display_light(const Rgb& signal) {  // cd/m²
  Rgb scene;
  for (int i = 0; i < 3; ++i) scene[i] = hlg_inverse_oetf(signal[i]);
  const double ys = 0.2627 * scene[0] + 0.6780 * scene[1] + 0.0593 * scene[2];
  Rgb display;
  for (int i = 0; i < 3; ++i) display[i] = ys > 0 ? 1000 * std::pow(ys, 0.2) * scene[i] : 0.0;
  return display;
}

// BT.2087: linear BT.2020 RGB to linear BT.709 RGB.
Rgb bt2020_to_bt709(const Rgb& c) {
  // Each row sums to 1 within rounding, so greys stay grey. Saturated BT.2020 colours can come out
  // negative or above 1; bt709_codes() clips what is left of that.
  return {1.6605 * c[0] - 0.5876 * c[1] - 0.0728 * c[2], -0.1246 * c[0] + 1.1329 * c[1] - 0.0083 * c[2],
          -0.0182 * c[0] - 0.1006 * c[1] + 1.1187 * c[2]};
}

// The HDR step as the README states it: with x the largest of R, G, B, all
// three are scaled by min(x, 1)/x.
Rgb tone_map(const Rgb& c) {
  // The floor of 1e-6 avoids dividing by zero on black. With (2, 1, 0.5) the scale is 1/2 and the
  // result (1, 0.5, 0.25): the peak comes down to white and the ratios between channels survive.
  // Colours with a peak of 1 or less pass unchanged.
  const double x = std::max({c[0], c[1], c[2], 1e-6});
  const double scale = std::min(x, 1.0) / x;
  return {c[0] * scale, c[1] * scale, c[2] * scale};
}

// Y'CbCr, limited range. Source: BT.2020 10-bit; output: BT.709 8-bit.
struct Ycc {
  double y, cb, cr;
};
// White gives 64 + 876 = 940 with both chroma codes at 512. Rounding here makes the values the
// exact integers put_plane() writes, so the expected colours can start from what the file holds.
Ycc bt2020_codes(const Rgb& s) {
  const double y = 0.2627 * s[0] + 0.6780 * s[1] + 0.0593 * s[2];
  return {std::round(64 + 876 * y), std::round(512 + 896 * (s[2] - y) / 1.8814),
          std::round(512 + 896 * (s[0] - y) / 1.4746)};
}
Rgb bt2020_signal(const Ycc& codes) {  // back from the codes actually stored
  // Red and blue follow directly from their colour differences; green is what remains of the luma
  // equation. Because the codes were rounded, results can stray slightly outside 0 to 1, hence the
  // clamps in expected_output().
  const double y = (codes.y - 64) / 876, cb = (codes.cb - 512) / 896, cr = (codes.cr - 512) / 896;
  const double r = y + 1.4746 * cr, b = y + 1.8814 * cb;
  return {r, (y - 0.2627 * r - 0.0593 * b) / 0.6780, b};
}
Ycc bt709_codes(const Rgb& linear) {
  Rgb s;  // BT.1886 inverse: the frames are display light
  // Clamping drops out-of-gamut negatives, which would make pow() return NaN, and holds white at
  // 1.
  for (int i = 0; i < 3; ++i) s[i] = std::pow(std::clamp(linear[i], 0.0, 1.0), 1 / 2.4);
  const double y = 0.2126 * s[0] + 0.7152 * s[1] + 0.0722 * s[2];
  // Left unrounded, since it is compared with averages over decoded pixels. White gives 16 + 219 =
  // 235 and neutral chroma 128.
  return {16 + 219 * y, 128 + 224 * (s[2] - y) / 1.8556, 128 + 224 * (s[0] - y) / 1.5748};
}

// ---- Clips ------------------------------------------------------------------

enum class Source { pq, hlg, sdr2020 };

// What each stored patch becomes, from the formulas above.
Ycc expected_output(Source source, const Ycc& stored) {
  // Starting from the stored codes keeps the 10-bit rounding of the clip from counting as a
  // conversion error.
  const Rgb signal = bt2020_signal(stored);
  Rgb linear;  // 1.0 = reference white (HDR 203 cd/m², SDR display white)
  if (source == Source::pq) {
    // 203 cd/m² becomes 1.0 and 100 cd/m² about 0.49, so highlights exceed 1 until tone_map()
    // brings them down.
    for (int i = 0; i < 3; ++i) linear[i] = pq_eotf(std::clamp(signal[i], 0.0, 1.0)) / 203;
  } else if (source == Source::hlg) {
    const Rgb nits = hlg_display_light(signal);
    for (int i = 0; i < 3; ++i) linear[i] = nits[i] / 203;
  } else {
    for (int i = 0; i < 3; ++i) linear[i] = std::pow(std::clamp(signal[i], 0.0, 1.0), 2.4);
  }
  Rgb mapped = bt2020_to_bt709(linear);
  // Tone mapping follows the gamut change, so the peak it scales by is that of the BT.709
  // channels. SDR sources skip it and are only clipped.
  if (source != Source::sdr2020) mapped = tone_map(mapped);
  return bt709_codes(mapped);
}

// One source clip: `encode` and `transfer` go to FFmpeg, while `source` selects the formulas for
// the expected result. The two must agree, or the clip is tagged as one curve and checked against
// another.
struct ClipCase {
  const char* name;
  Source source;
  Strings encode;  // codec options
  const char* transfer;
  std::array<Rgb, PATCHES> patches;  // R'G'B' signals
};

// Signals for 203 and 100 cd/m²; the first should end up as SDR white.
const double PQ_WHITE = pq_inverse_eotf(203), PQ_100 = pq_inverse_eotf(100);
// A warm highlight well above reference white.
const Rgb PQ_HIGHLIGHT{pq_inverse_eotf(800), pq_inverse_eotf(400), pq_inverse_eotf(100)};
// Order matters in two places. Tests below take CLIPS[0] as the PQ clip and CLIPS[1] as the HLG
// clip, and patch 0 of both HDR clips must be reference white because its luma is checked against
// 235. Coding is meant to add no loss, so that the stored codes reach the converter intact.
const ClipCase CLIPS[] = {
    {"pq",
     Source::pq,
     {"-c:v", "libx265", "-x265-params", "lossless=1:log-level=error"},
     "smpte2084",
     {{{PQ_WHITE, PQ_WHITE, PQ_WHITE},
       {PQ_100, PQ_100, PQ_100},
       {0, 0, 0},
       {PQ_WHITE, 0, 0},
       {0, PQ_WHITE, 0},
       PQ_HIGHLIGHT}}},
    {"hlg",
     Source::hlg,
     {"-c:v", "libx265", "-x265-params", "lossless=1:log-level=error"},
     "arib-std-b67",
     {{{0.75, 0.75, 0.75}, {0.5, 0.5, 0.5}, {0, 0, 0}, {0.75, 0, 0}, {0, 0.75, 0}, {0.95, 0.85, 0.6}}}},
    {"sdr2020",
     Source::sdr2020,
     {"-c:v", "libx264", "-qp", "0"},
     "bt709",
     {{{0.9, 0.9, 0.9}, {0.5, 0.5, 0.5}, {0, 0, 0}, {0.8, 0, 0}, {0, 0.8, 0}, {0.3, 0.6, 0.9}}}},
};

// Runs a tool to its end and returns its standard output, which may be binary. A failing exit code
// marks the test as failed but does not stop it, so callers still get whatever was printed.
std::string run(const Strings& argv) {
  ProcessOptions options;
  options.argv = argv;
  const ProcessResult result = run_on_loop([&](asio::io_context& io) { return run_process(io, options); });
  EXPECT_EQ(result.exit_code, 0) << argv.back() << ": " << result.stderr_text;
  return result.stdout_text;
}

// Appends one plane of 16-bit samples, low byte first as yuv420p10le wants: code 940 (0x3AC) is
// written as AC 03. `part` selects the component, and the patch width follows from the plane
// width, so the same loop serves luma (32 columns a patch) and chroma (16).
void put_plane(std::string& out, int width, int height, const std::array<Ycc, PATCHES>& codes,
               double Ycc::*part) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto value = static_cast<std::uint16_t>(codes[x / (width / PATCHES)].*part);
      out.push_back(static_cast<char>(value & 0xff));
      out.push_back(static_cast<char>(value >> 8));
    }
  }
}

// Ten frames of the patches as 10-bit 4:2:0 with the clip's colour tags.
fs::path make_clip(const fs::path& dir, const ClipCase& clip, std::array<Ycc, PATCHES>& stored) {
  // Handed back to the caller, which needs the rounded codes for expected_output().
  for (int i = 0; i < PATCHES; ++i) stored[i] = bt2020_codes(clip.patches[i]);
  std::string frame;
  put_plane(frame, WIDTH, HEIGHT, stored, &Ycc::y);
  // Chroma is halved both ways for 4:2:0. Patch edges fall on even luma columns, so no chroma
  // sample mixes two patches.
  put_plane(frame, WIDTH / 2, HEIGHT / 2, stored, &Ycc::cb);
  put_plane(frame, WIDTH / 2, HEIGHT / 2, stored, &Ycc::cr);
  const fs::path raw = dir / (std::string(clip.name) + ".yuv");
  // The stream is a temporary that is flushed and closed at the end of this statement, before
  // FFmpeg opens the file.
  std::ofstream(raw, std::ios::binary) << [&] {
    std::string frames;
    for (int i = 0; i < 10; ++i) frames += frame;
    return frames;
  }();
  const fs::path clip_path = dir / (std::string(clip.name) + ".mp4");
  Strings argv{SYSTEM_FFMPEG, "-v",       "error",       "-y",        "-f",
               "rawvideo",    "-pix_fmt", "yuv420p10le", "-s",        fmt::format("{}x{}", WIDTH, HEIGHT),
               "-r",          "25",       "-i",          raw.string()};
  argv.insert(argv.end(), clip.encode.begin(), clip.encode.end());
  // Raw video carries no colour tags, so they are given as output options here; the converter
  // recognises the clip by them.
  argv.insert(argv.end(), {"-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc",
                           clip.transfer, "-colorspace", "bt2020nc", clip_path.string()});
  run(argv);
  return clip_path;
}

// The first frame as 8-bit planes: "yuv420p" or "gray".
std::string first_frame(const fs::path& file, const char* pix_fmt) {
  // Works for movies and stills alike; the raw planes come back through standard output without
  // row padding.
  return run({SYSTEM_FFMPEG, "-v", "error", "-i", file.string(), "-frames:v", "1", "-f", "rawvideo",
              "-pix_fmt", pix_fmt, "pipe:1"});
}

// Averages a w by h block at (x0, y0), where `width` is the row length of the plane. The cast
// keeps samples above 127 from being read as negative where char is signed.
double mean_of(const std::string& plane, int width, int x0, int y0, int w, int h) {
  double sum = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) sum += static_cast<unsigned char>(plane[y * width + x]);
  return sum / (w * h);
}

// Expects a WIDTH by HEIGHT yuv420p frame: 12288 luma bytes, then 3072 for cb and 3072 for cr
// starting at byte 15360. It averages the middle of the patch, 8 of 32 columns in luma (12 spare
// on both sides) and 4 of 16 in chroma, to keep scaling and compression blur from the neighbours
// out.
Ycc patch_of(const std::string& frame, int patch) {
  const std::string y = frame.substr(0, WIDTH * HEIGHT);
  const std::string cb = frame.substr(WIDTH * HEIGHT, WIDTH * HEIGHT / 4);
  const std::string cr = frame.substr(WIDTH * HEIGHT * 5 / 4, WIDTH * HEIGHT / 4);
  return {mean_of(y, WIDTH, patch * PATCH + 12, HEIGHT / 2 - 4, 8, 8),
          mean_of(cb, WIDTH / 2, patch * PATCH / 2 + 6, HEIGHT / 4 - 2, 4, 4),
          mean_of(cr, WIDTH / 2, patch * PATCH / 2 + 6, HEIGHT / 4 - 2, 4, 4)};
}

// ---- Classes and command lines ----------------------------------------------

TEST(ColourClassTest, TagsAndBitDepthDecideTheConversion) {
  struct Case {
    std::optional<std::string> transfer, primaries;
    std::string pix_fmt;
    std::optional<std::int64_t> raw_bits;
    DynamicRange range;
    bool wide, converts;
  };
  // Ten bits alone are enough to convert, as the BT.709 rows show, and so are BT.2020 primaries.
  // Without raw_bits the depth has to come from the pixel format name. The last row pins that a
  // bt2020-10 transfer with BT.709 primaries at 8 bits counts as plain SDR.
  const Case cases[] = {
      {"smpte2084", "bt2020", "yuv420p10le", std::nullopt, DynamicRange::pq, true, true},
      {"arib-std-b67", "bt2020", "yuv420p10le", std::nullopt, DynamicRange::hlg, true, true},
      {"bt709", "bt2020", "yuv420p10le", 10, DynamicRange::sdr, true, true},
      {"bt709", "bt709", "yuv422p10le", std::nullopt, DynamicRange::sdr, false, true},
      {"bt709", "bt709", "p010le", std::nullopt, DynamicRange::sdr, false, true},
      {"bt709", "bt709", "yuv420p", 8, DynamicRange::sdr, false, false},
      {std::nullopt, std::nullopt, "yuv420p", std::nullopt, DynamicRange::sdr, false, false},
      {"bt2020-10", "bt709", "yuvj420p", std::nullopt, DynamicRange::sdr, false, false},
  };
  for (const Case& c : cases) {
    const ColourClass colour = classify_colour(c.transfer, c.primaries, bit_depth_of(c.pix_fmt, c.raw_bits));
    EXPECT_EQ(colour.range, c.range) << c.pix_fmt;
    EXPECT_EQ(colour.wide_gamut, c.wide) << c.pix_fmt;
    EXPECT_EQ(colour.needs_conversion(), c.converts) << c.pix_fmt;
  }
  // The label follows the transfer curve, even at 8 bits without primaries; wide-gamut 10-bit SDR
  // gets none.
  EXPECT_EQ(hdr_label(classify_colour("smpte2084", std::nullopt, 8)), "pq");
  EXPECT_EQ(hdr_label(classify_colour("arib-std-b67", std::nullopt, 8)), "hlg");
  EXPECT_EQ(hdr_label(classify_colour("bt709", "bt2020", 10)), std::nullopt);
}

TEST(ColourClassTest, ProbeOutputCarriesTagsDepthAndTheHdrLabel) {
  // bits_per_raw_sample is "N/A" here, so the depth of 10 checked below can only come from the
  // pixel format.
  const VideoInfo info = parse_video_info(
      R"({"streams": [{"width": 8, "height": 8, "pix_fmt": "yuv420p10le", "color_transfer": "arib-std-b67",)"
      R"( "color_primaries": "bt2020", "color_space": "bt2020nc", "bits_per_raw_sample": "N/A"}], "format": {}})");
  EXPECT_EQ(info.color_transfer, "arib-std-b67");
  EXPECT_EQ(info.color_primaries, "bt2020");
  EXPECT_EQ(info.color_space, "bt2020nc");
  EXPECT_EQ(info.bit_depth, 10);
  const auto metadata = [](const char* transfer) {
    // Doubled braces are fmt's escape for the literal braces of the JSON.
    return parse_media_metadata(
               fmt::format(R"({{"streams": [{{"codec_type": "video", "color_transfer": "{}"}}],)"
                           R"( "format": {{}}}})",
                           transfer),
               false)
        .to_json();
  };
  EXPECT_EQ(metadata("smpte2084")["hdr"], "pq");
  EXPECT_EQ(metadata("arib-std-b67")["hdr"], "hlg");
  EXPECT_EQ(metadata("bt709")["hdr"], nullptr);
  EXPECT_EQ(metadata("bt709").back(), nullptr);  // the last key
}

// Builds probe results without a file. The matrix is set to bt709 whenever primaries are given,
// even for bt2020, so a test that depends on the matrix must set color_space itself.
VideoInfo tagged(std::optional<std::string> transfer, std::optional<std::string> primaries, int bits,
                 std::int64_t width = 3840, std::int64_t height = 2160) {
  VideoInfo info;
  info.width = width;
  info.height = height;
  info.pix_fmt = bits > 8 ? "yuv420p10le" : "yuv420p";
  info.color_transfer = std::move(transfer);
  info.color_primaries = std::move(primaries);
  info.color_space = info.color_primaries ? std::optional<std::string>("bt709") : std::nullopt;
  info.bit_depth = bits;
  return info;
}

bool has_pair(const Strings& args, const std::string& name, const std::string& value) {
  // Comparing i + 1 with the size keeps the look-ahead inside the list and also copes with an
  // empty one, where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name && args[i + 1] == value) return true;
  return false;
}

std::string filters_of(const Strings& args) {
  const auto vf = std::find(args.begin(), args.end(), "-vf");
  // Takes the first "-vf" and relies on a value following it.
  return vf == args.end() ? "" : *(vf + 1);
}

TEST(SdrConversionCommandTest, EightBitBt709SourcesKeepTheirCommandLine) {
  const EncoderChoice cpu{"libx264", std::nullopt, std::nullopt, std::nullopt};
  VideoInfo untagged = tagged(std::nullopt, std::nullopt, 8);
  // The untagged 8-bit source sets the baseline. A tagged BT.709 source must give the identical
  // list, and so must a PQ source once tone mapping is off.
  const Strings before = build_transcode_arguments("ff", "in.mov", "out.mp4", {}, untagged, cpu, 4);
  EXPECT_EQ(build_transcode_arguments("ff", "in.mov", "out.mp4", {}, tagged("bt709", "bt709", 8), cpu, 4),
            before);
  TranscodeOptions off;
  off.hdr_tone_mapping = false;
  EXPECT_EQ(
      build_transcode_arguments("ff", "in.mov", "out.mp4", off, tagged("smpte2084", "bt2020", 10), cpu, 4),
      before);
  const Strings hdr =
      build_transcode_arguments("ff", "in.mov", "out.mp4", {}, tagged("smpte2084", "bt2020", 10), cpu, 4);
  // The fit comes first (fewer pixels to convert), the conversion after it.
  EXPECT_EQ(filters_of(hdr),
            filters_of(before) + "," + sdr_conversion_steps(tagged("smpte2084", "bt2020", 10)));
  // Checked in both directions: present once the source is converted, absent from the baseline, so
  // unconverted sources do not gain tags.
  const std::pair<const char*, const char*> tags[] = {{"-profile:v", "high"},
                                                      {"-color_primaries", "bt709"},
                                                      {"-color_trc", "bt709"},
                                                      {"-colorspace", "bt709"}};
  for (const auto& [name, value] : tags) EXPECT_TRUE(has_pair(hdr, name, value)) << name;
  for (const auto& [name, value] : tags) EXPECT_FALSE(has_pair(before, name, value)) << name;
}

// ---- Real encodes -------------------------------------------------------------

class SdrConversionTest : public ToolSettingsTest {
 protected:
  SdrConversionTest() {
    // Keeps files written to the TMPDIR folder inside the test's scratch folder.
    env_.set("TMPDIR", scratch().string());
    use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE);
  }

  std::string transcode(const fs::path& input) {
    TranscodeOptions options;
    // Keeps the measured colours independent of the GPU the test machine happens to have.
    options.force_cpu = true;
    return run_on_loop([&](asio::io_context& io) { return transcode_file(io, input.string(), options); });
  }
};

TEST_F(SdrConversionTest, PatchesLandWhereTheFormulasPutThem) {
  for (const ClipCase& clip : CLIPS) {
    SCOPED_TRACE(clip.name);
    std::array<Ycc, PATCHES> stored;
    const fs::path input = make_clip(scratch(), clip, stored);
    const fs::path movie = transcode(input);
    // ffprobe prints fields in its own order, not the order requested, so the expected text lists
    // color_space before the transfer and primaries.
    EXPECT_EQ(
        run({SYSTEM_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=profile,pix_fmt,color_primaries,color_transfer,color_space", "-of",
             "default=noprint_wrappers=1", movie.string()}),
        "profile=High\npix_fmt=yuv420p\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");
    const std::string frame = first_frame(movie, "yuv420p");
    // Must be fatal: patch_of() cuts the planes at fixed offsets. 192 * 64 * 3 / 2 is 18432 bytes.
    ASSERT_EQ(frame.size(), static_cast<std::size_t>(WIDTH * HEIGHT * 3 / 2));
    for (int patch = 0; patch < PATCHES; ++patch) {
      const Ycc expected = expected_output(clip.source, stored[patch]);
      const Ycc got = patch_of(frame, patch);
      // The tolerance is in 8-bit code values and leaves room for compression and rounding in the
      // conversion.
      EXPECT_NEAR(got.y, expected.y, 6) << "patch " << patch;
      EXPECT_NEAR(got.cb, expected.cb, 6) << "patch " << patch;
      EXPECT_NEAR(got.cr, expected.cr, 6) << "patch " << patch;
    }
    // HDR reference white is SDR white: Y' 235, neutral.
    if (clip.source != Source::sdr2020) {
      // Reference white is 203 / 203 = 1.0 in linear light, which encodes to 16 + 219 = 235. The
      // SDR clip is left out because its first patch is a 0.9 signal, not white.
      EXPECT_NEAR(patch_of(frame, 0).y, 235, 2);
    }

    // The stills match the movie.
    const std::string movie_luma = first_frame(movie, "gray");
    // One mean over the whole picture compares overall brightness; the patches were already
    // checked one by one.
    const double movie_mean = mean_of(movie_luma, WIDTH, 0, 0, WIDTH, HEIGHT);
    ThumbnailOptions still;
    // The same width as the movie, so that mean_of() below steps through the rows correctly.
    still.width = WIDTH;
    const std::string thumbnail =
        run_on_loop([&](asio::io_context& io) { return generate_thumbnail(io, input.string(), still); });
    EXPECT_NEAR(mean_of(first_frame(thumbnail, "gray"), WIDTH, 0, 0, WIDTH, HEIGHT), movie_mean, 6);
    ThumbnailStripOptions strip;
    // Two frames side by side make rows of 2 * WIDTH, of which the left frame alone is averaged.
    // The clip repeats one picture, so it does not matter which moment the strip shows.
    strip.num_frames = 2;
    strip.frame_width = WIDTH;
    strip.frame_height = HEIGHT;
    const std::string strip_path = run_on_loop(
        [&](asio::io_context& io) { return generate_thumbnails_strip(io, input.string(), strip); });
    EXPECT_NEAR(mean_of(first_frame(strip_path, "gray"), 2 * WIDTH, 0, 0, WIDTH, HEIGHT), movie_mean, 6);
  }
}

TEST_F(SdrConversionTest, TurnedOffTheSettingKeepsTheOldPicture) {
  std::array<Ycc, PATCHES> stored;
  const fs::path input = make_clip(scratch(), CLIPS[0], stored);
  // Switched through the global settings here, whereas the command line test sets it on the
  // options. The source's PQ tag must then reach the output unchanged.
  config::get_settings().hdr_tone_mapping = false;
  const fs::path movie = transcode(input);
  EXPECT_EQ(run({SYSTEM_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=color_transfer", "-of", "default=noprint_wrappers=1", movie.string()}),
            "color_transfer=smpte2084\n");
}

// ---- Hardware roads on the stand-in FFmpeg --------------------------------------

TEST_F(SdrConversionTest, HardwareRoadsConvertOnTheCpuBeforeTheUpload) {
  std::array<Ycc, PATCHES> stored;
  const fs::path input = make_clip(scratch(), CLIPS[1], stored);
  FakeFfmpeg fake(scratch() / "fake");
  use_tools(fake.path().string(), SYSTEM_FFPROBE);
  const auto device = scratch() / "renderD128";
  // An empty file is enough to give the detection an existing device path.
  vexmoor::testing::write_file(device, "");
  struct Road {
    const char* os;
    Strings chain;    // the encoders tried; the last one works
    Strings uploads;  // what follows the conversion on each
  };
  // Encoders are listed in the order they should be tried, with uploads[i] belonging to chain[i].
  // h264_amf has no upload filter and takes nv12 frames from system memory.
  const Road roads[] = {
      {"Linux",
       {"h264_nvenc", "h264_vaapi", "h264_qsv"},
       {"format=nv12,hwupload_cuda", "format=nv12,hwupload", "format=nv12,hwupload=extra_hw_frames=64"}},
      {"Windows",
       {"h264_nvenc", "h264_qsv", "h264_amf"},
       {"format=nv12,hwupload_cuda", "format=nv12,hwupload=extra_hw_frames=64", "format=nv12"}},
  };
  // Mirrors what probing the clip should yield, size and matrix included, since the filter text
  // built from it is compared literally with the one in the recorded calls.
  VideoInfo hlg = tagged("arib-std-b67", "bt2020", 10, WIDTH, HEIGHT);
  hlg.color_space = "bt2020nc";
  const std::string conversion = sdr_conversion_steps(hlg);
  // Stops early if the steps hold no LUT, because the comparisons below would then prove nothing
  // about the HDR conversion.
  ASSERT_NE(conversion.find("lut3d=file="), std::string::npos) << conversion;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.os);
    DetectionEnvironment env;
    // Overriding the system name lets one machine run both chains.
    env.os_name = road.os;
    env.vaapi_device = device.string();
    env.logical_processors = 2;
    set_detection_environment_for_tests(env);
    Strings listing = road.chain;
    listing.push_back("libx264");
    fake.set_listing(listing);
    // All but the last encoder fail once, which forces a walk down the chain: with three encoders,
    // two failures and then a success make three transcodes.
    for (std::size_t i = 0; i + 1 < road.chain.size(); ++i)
      fake.fail_once(road.chain[i], "Conversion failed!");
    const std::size_t before = fake.transcodes().size();
    TranscodeOptions options;
    run_on_loop([&](asio::io_context& io) { return transcode_file(io, input.string(), options); });
    const auto calls = fake.transcodes();
    // Fatal, because the loop below indexes calls[before + i].
    ASSERT_EQ(calls.size() - before, road.chain.size());
    for (std::size_t i = 0; i < road.chain.size(); ++i) {
      const Strings& call = calls[before + i];
      SCOPED_TRACE(road.chain[i]);
      EXPECT_EQ(FakeFfmpeg::encoder_of(call), road.chain[i]);
      // With that option decoded frames would stay in GPU memory, where the CPU conversion filters
      // cannot read them.
      EXPECT_EQ(std::find(call.begin(), call.end(), "-hwaccel_output_format"), call.end());
      // Comparing the full chain also catches a missing conversion, an upload placed before it or
      // an extra filter in between.
      EXPECT_EQ(filters_of(call), conversion + "," + road.uploads[i]);
      EXPECT_TRUE(has_pair(call, "-profile:v", "high"));
      EXPECT_TRUE(has_pair(call, "-color_trc", "bt709"));
    }
  }
  // Clears the override so the last road's environment does not carry over into later tests.
  set_detection_environment_for_tests(std::nullopt);
  // The stand-in never reads the LUT, but the service wrote it beforehand.
  EXPECT_TRUE(fs::is_regular_file(sdr_lut_path(classify_colour(hlg))));
}

}  // namespace vexmoor::transcoder::test::hdr_case
