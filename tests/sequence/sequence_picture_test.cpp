// Movies made from real frames and read back with FFmpeg: the grey card's
// display value from linear, log and display-referred frames (references
// from the published formulas, not from the code under test), exact frame
// rates, numbers that outgrow their padding, audio of any length, frame
// ranges, folders with "%" in their names, DNxHR chroma, failure texts and
// a cancelled preparation; studio frames (oiiotool's DPX, TIFF, PNG, JPEG,
// TGA, BMP, WebP) through the Rec. 709 matrix, the DPX header's transfer,
// and the variants and spoilt frames refused before FFmpeg runs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "sequence/detection.hpp"
#include "sequence/gap_fill.hpp"
#include "sequence/sequence_frames.hpp"
#include "sequence/sequence_transcode.hpp"
#include "sequence/studio_frames.hpp"
#include "support/temp_env.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;
using test::FrameSpec;
using transcoder::test::run_on_loop;
using transcoder::test::SYSTEM_FFMPEG;
using transcoder::test::SYSTEM_FFPROBE;

// 8-bit limited-range luma of a display value in 0..1 (grey: Y = 16 + 219 V).
double luma(double display) {
  return 16.0 + 219.0 * display;
}

// ITU-R BT.709 opto-electronic transfer function.
double bt709(double linear) {
  // The two branches nearly meet at 0.018 (0.081 against about 0.0812), so the curve has no
  // visible step there. The grey card takes the power branch: 0.18 becomes about 0.409, which is
  // luma 105.6.
  return linear < 0.018 ? 4.5 * linear : 1.099 * std::pow(linear, 0.45) - 0.099;
}

const double GREY_AT_GAMMA_22 = luma(std::pow(0.18, 1 / 2.2));  // about 116.5

class SequencePictureTest : public transcoder::test::ToolSettingsTest {
 protected:
  SequencePictureTest() {
    // Runs before any transcode of the test, so the folders that working_folders_left looks for
    // are created below this scratch directory and not in the machine's shared temporary folder.
    use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE);
    // Working folders of the transcodes land here, where the tests look for leftovers.
    fs::create_directories(scratch() / "tmp");
    env_.set("TMPDIR", (scratch() / "tmp").string());
  }
  bool working_folders_left() const { return test::working_folders_left(scratch() / "tmp"); }

  // Frames rendered into a fresh folder, detected and probed.
  SequenceInfo frames(const FrameSpec& spec) {
    // A new folder for each call keeps frames apart that use the same pattern. The log test writes
    // plate.%04d.dpx many times, and in one folder the later frames would overwrite or extend the
    // earlier sequence.
    const fs::path folder = scratch() / ("shot" + std::to_string(next_folder_++));
    test::make_frames(folder, spec);
    return detected(folder);
  }
  // Frames written by oiiotool into a fresh folder, detected and probed.
  SequenceInfo studio(const test::StudioFrames& spec) {
    const fs::path folder = scratch() / ("studio" + std::to_string(next_folder_++));
    test::write_studio_frames(folder, spec);
    return detected(folder);
  }
  SequenceInfo detected(const fs::path& path) {
    // Throws when nothing is found, so a wrong setup ends the test with the path in the message
    // and the empty optional is never dereferenced. The probe then fills the found sequence in
    // place through the reference, which is why the result is returned only after the loop has
    // run.
    std::optional<SequenceInfo> found = detect_sequence(path);
    if (!found) throw std::runtime_error("no sequence at " + path.string());
    run_on_loop([&](asio::io_context& io) { return probe_sequence(io, *found); });
    return *found;
  }
  std::string transcode(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                        StopCheck should_stop = {}) {
    return run_on_loop([&](asio::io_context& io) {
      return transcode_image_sequence(io, sequence, settings, std::nullopt, {}, std::move(should_stop));
    });
  }

 private:
  // Shared by frames() and studio(). GoogleTest builds a new fixture for every test, so the count
  // starts at 0 each time and only has to be unique within one test.
  int next_folder_ = 0;
};

// Two flat frames with the same value in every channel.
FrameSpec flat(const std::string& pattern, const std::string& pix_fmt, const std::string& value) {
  FrameSpec spec;
  spec.pattern = pattern;
  spec.last = 2;
  spec.source = "color=black:size=64x48:rate=24";
  // The format filter comes before geq so that the expression is evaluated in the target pixel
  // format. The value is therefore linear light for a float format ("0.18") and a code from 0 to
  // 1023 for gbrp10le ("468"), with no rescaling between the expression and the stored frame.
  spec.filter = fmt::format("format={0},geq=r={1}:g={1}:b={1}", pix_fmt, value);
  spec.pix_fmt = pix_fmt;
  return spec;
}

// Grey shows how often the curve is applied: not at all gives a luma of about 55, once at gamma
// 2.2 gives 116.5, twice about 170. White stays at 1.0 under every curve and so checks the range
// alone: 16 + 219 = 235.
TEST_F(SequencePictureTest, LinearLightIsEncodedForDisplayExactlyOnce) {
  const SequenceInfo grey = frames(flat("grey.%04d.exr", "gbrpf32le", "0.18"));
  const SequenceInfo white = frames(flat("white.%04d.exr", "gbrpf32le", "1.0"));
  struct Case {
    const SequenceInfo* sequence;
    // Three states: unset has to behave like true for linear frames, while false selects the Rec.
    // 709 transfer and does not leave the light unencoded.
    std::optional<bool> apply_gamma;
    double gamma;
    double expected;
  };
  const Case cases[] = {
      {&grey, std::nullopt, 2.2, GREY_AT_GAMMA_22},
      {&grey, true, 2.2, GREY_AT_GAMMA_22},
      {&grey, std::nullopt, 2.4, luma(std::pow(0.18, 1 / 2.4))},
      {&grey, false, 2.2, luma(bt709(0.18))},  // about 105.6
      {&white, std::nullopt, 2.2, 235.0},
      {&white, false, 2.2, 235.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} apply_gamma={} gamma={}", c.sequence->pattern,
                             c.apply_gamma ? (*c.apply_gamma ? "true" : "false") : "unset", c.gamma));
    SequenceTranscodeSettings settings;
    settings.apply_gamma = c.apply_gamma;
    settings.gamma = c.gamma;
    // A tolerance of two codes still separates the grey results, which lie near 105.6 (Rec. 709),
    // 116.5 (gamma 2.2) and 123.2 (gamma 2.4).
    EXPECT_NEAR(test::mean_luma(transcode(*c.sequence, settings)), c.expected, 2.0);
  }
}

// 10-bit code values of an 18 % grey card in each log encoding, from the
// makers' published encoding formulas.
int cineon_grey_code() {
  // Linear light left at the black code 95: 10^(-590 * 0.002 / 0.6), about 0.0108. The next line
  // squeezes the scene value into the span above it before taking the logarithm, so 0.18 becomes
  // about 0.1889 and the code is 685 - 217.2, rounded to 468.
  const double black = std::pow(10.0, (95.0 - 685.0) * 0.002 / 0.6);
  return static_cast<int>(std::lround(685.0 + 0.6 / 0.002 * std::log10(0.18 * (1 - black) + black)));
}
int logc3_ei800_grey_code() {
  return static_cast<int>(
      std::lround(1023.0 * (0.247190 * std::log10(5.555556 * 0.18 + 0.052272) + 0.385537)));
}
int slog2_grey_code() {
  // For the grey card y comes to about 0.3234. The last line maps y from 0..1 to codes 64..940,
  // which gives 64 + 283.3, rounded to 347.
  const double y = 0.432699 * std::log10(0.18 / 0.9 * 155.0 / 219.0 + 0.037584) + 0.616596 + 0.03;
  return static_cast<int>(std::lround(64.0 + 876.0 * y));
}
int slog3_grey_code() {
  // The ratio is exactly 1 for the grey card, so the logarithm vanishes and the code is the offset
  // 420 itself.
  return static_cast<int>(std::lround(420.0 + 261.5 * std::log10((0.18 + 0.01) / (0.18 + 0.01))));
}

// FFmpeg's DPX writer declares every frame linear; scans declare printing density.
void declare_printing_density(const SequenceInfo& dpx) {
  // Changes the files on disk only. The SequenceInfo passed in still describes the frames as they
  // were, so callers have to run detected() on the directory again before they transcode.
  for (const Frame& frame : dpx.frames) test::set_dpx_transfer(frame.path, 1);
}

TEST_F(SequencePictureTest, LogGreyCardLandsWhereLinearGreyDoes) {
  struct Case {
    const char* mode;
    int code;
  };
  // Each code stands for the same 18 % grey in its own encoding, so after the matching curve all
  // five cases must reach one luma, 116.5. "auto" shares the Cineon code because it has to pick
  // that curve for printing density.
  const Case cases[] = {
      {"auto", cineon_grey_code()}, {"cineon", cineon_grey_code()}, {"logc", logc3_ei800_grey_code()},
      {"slog2", slog2_grey_code()}, {"slog3", slog3_grey_code()},
  };
  // Published 18 % grey codes: Cineon about 470, LogC3 400, S-Log2 347, S-Log3 420.
  EXPECT_NEAR(cineon_grey_code(), 470, 3);
  EXPECT_EQ(logc3_ei800_grey_code(), 400);
  EXPECT_EQ(slog2_grey_code(), 347);
  EXPECT_EQ(slog3_grey_code(), 420);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} code {}", c.mode, c.code));
    SequenceInfo log_frames = frames(flat("plate.%04d.dpx", "gbrp10le", std::to_string(c.code)));
    declare_printing_density(log_frames);
    log_frames = detected(log_frames.directory);
    // Stops here if the rewritten header was not recognised. Otherwise the luma below would be
    // judged on frames that were read as something other than log.
    ASSERT_TRUE(log_frames.is_log);
    SequenceTranscodeSettings settings;
    settings.log_conversion = c.mode;
    EXPECT_NEAR(test::mean_luma(transcode(log_frames, settings)), GREY_AT_GAMMA_22, 2.0);
  }
  // The display encoding that follows the curve is the one linear frames get.
  SequenceInfo grey = frames(flat("plate.%04d.dpx", "gbrp10le", std::to_string(cineon_grey_code())));
  declare_printing_density(grey);
  grey = detected(grey.directory);
  SequenceTranscodeSettings rec709;
  rec709.apply_gamma = false;
  EXPECT_NEAR(test::mean_luma(transcode(grey, rec709)), luma(1.099 * std::pow(0.18, 0.45) - 0.099), 2.0);
  SequenceTranscodeSettings gamma24;
  gamma24.gamma = 2.4;
  EXPECT_NEAR(test::mean_luma(transcode(grey, gamma24)), luma(std::pow(0.18, 1 / 2.4)), 2.0);
  // Cineon's grey code happens to sit near the display grey; a dark patch
  // (2 % linear) tells a real conversion from none, which passes codes through.
  const double black = std::pow(10.0, (95.0 - 685.0) * 0.002 / 0.6);
  // The factor 300 is 0.6 / 0.002, as in cineon_grey_code. The code comes to 231: converted it
  // gives a luma of about 53, passed through 231 / 1023 gives about 65. For the grey code 468 the
  // same two readings differ by less than one, 116.5 against 116.2.
  const int dark_code = static_cast<int>(std::lround(685.0 + 300.0 * std::log10(0.02 * (1 - black) + black)));
  SequenceInfo dark = frames(flat("plate.%04d.dpx", "gbrp10le", std::to_string(dark_code)));
  declare_printing_density(dark);
  dark = detected(dark.directory);
  EXPECT_NEAR(test::mean_luma(transcode(dark, {})), luma(std::pow(0.02, 1 / 2.2)), 2.0);
  SequenceTranscodeSettings none;
  none.log_conversion = "none";
  EXPECT_NEAR(test::mean_luma(transcode(dark, none)), luma(dark_code / 1023.0), 2.0);
  EXPECT_FALSE(working_folders_left());
}

// A saturated orange in linear light: a wrong matrix moves it by ten codes
// where greys do not move at all.
const std::vector<double> ORANGE{0.8, 0.05, 0.02};

test::Rgb display_of(const std::vector<double>& linear, double (*encode)(double), int stored_bits) {
  // The curve comes first and the rounding second, because these files store values that are
  // already encoded. The reference thus carries the same depth loss as the frame.
  return {test::quantized(encode(linear[0]), stored_bits), test::quantized(encode(linear[1]), stored_bits),
          test::quantized(encode(linear[2]), stored_bits)};
}
double srgb(double linear) {
  return test::srgb_encode(linear);
}

// Within two code values (`code` of the values read: larger where they
// are read at more bits than the movie holds).
void expect_yuv(const std::string& movie, const test::Yuv& expected, double code = 1.0) {
  const test::MeanYuv got = test::mean_yuv(movie);
  EXPECT_NEAR(got.y, expected.y, 2.0 * code) << "Y";
  EXPECT_NEAR(got.u, expected.cb, 2.0 * code) << "Cb";
  EXPECT_NEAR(got.v, expected.cr, 2.0 * code) << "Cr";
}

test::StudioFrames orange_frames(const std::string& pattern, const std::string& data_type,
                                 std::vector<std::pair<std::string, std::string>> attributes = {}) {
  test::StudioFrames spec;
  spec.pattern = pattern;
  spec.color = ORANGE;
  // spec.color stays linear; the frames are written through the sRGB curve. The tests therefore
  // compare with display_of(color, srgb, bits) and not with the colour itself.
  spec.srgb_encoded = true;
  spec.data_type = data_type;
  spec.attributes = std::move(attributes);
  return spec;
}

TEST_F(SequencePictureTest, DisplayReferredFramesGetTheRec709Matrix) {
  struct Case {
    std::string what;
    test::StudioFrames spec;
    int stored_bits;
    // Cases that give no fourth value keep "auto". The plain DPX case needs "none", so that its
    // stored sRGB values pass through without a log curve.
    std::string log_conversion = "auto";
  };
  // Used for the lossy formats, to keep their compression error small against the tolerance of two
  // codes in expect_yuv.
  const std::pair<std::string, std::string> best_quality{"CompressionQuality", "100"};
  test::StudioFrames white_jpeg = orange_frames("white.%04d.jpg", "uint8", {best_quality});
  // White exposes a range mistake most clearly. Full-range 255 must become 235; a second
  // conversion would give 16 + 219 * 235 / 255, about 218, and no conversion would leave 255.
  white_jpeg.color = {1.0, 1.0, 1.0};
  const Case cases[] = {
      {"PNG 8", orange_frames("o.%04d.png", "uint8"), 8},
      {"PNG 16", orange_frames("o.%04d.png", "uint16"), 16},
      {"TIFF 8", orange_frames("o.%04d.tif", "uint8"), 8},
      {"TIFF 16", orange_frames("o.%04d.tiff", "uint16"), 16},
      {"JPEG (full range)", orange_frames("o.%04d.jpg", "uint8", {best_quality}), 8},
      {"JPEG white: range converted once", white_jpeg, 8},
      {"TGA", orange_frames("o.%04d.tga", "uint8"), 8},
      {"BMP", orange_frames("o.%04d.bmp", "uint8"), 8},
      {"WebP", orange_frames("o.%04d.webp", "uint8", {best_quality}), 8},
      {"DPX with log mode none", orange_frames("o.%04d.dpx", "uint10"), 10, "none"},
      {"DPX declaring Rec. 709", orange_frames("o.%04d.dpx", "uint10", {{"dpx:Transfer", "ITU-R 709-4"}}),
       10},
      {"DPX 16 big-endian declaring SMPTE 274M",
       orange_frames("o.%04d.dpx", "uint16", {{"dpx:Transfer", "SMPTE 274M"}, {"oiio:Endian", "big"}}), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SequenceTranscodeSettings settings;
    settings.log_conversion = c.log_conversion;
    const std::string movie = transcode(studio(c.spec), settings);
    // The pixels and the tag are checked separately: the luma and chroma prove which matrix was
    // used, the colour space field read next proves what the movie declares. A player trusts the
    // tag, so the two have to agree.
    expect_yuv(movie, test::rec709_limited(display_of(c.spec.color, srgb, c.stored_bits)));
    EXPECT_EQ(test::stream_field(movie, "v", "color_space"), "bt709");
  }
}

TEST_F(SequencePictureTest, EveryCodecConvertsWithTheMatrixItTags) {
  test::StudioFrames rgba = orange_frames("o.%04d.png", "uint8");
  rgba.color.push_back(1.0);  // opaque alpha, which ProRes 4444 keeps
  rgba.size = "256x144";      // DNxHR's smallest picture
  const SequenceInfo frames = studio(rgba);
  const test::Yuv expected8 = test::rec709_limited(display_of(ORANGE, srgb, 8));
  for (const test::CodecCase& c : test::CODEC_CASES) {
    SCOPED_TRACE(c.codec);
    SequenceTranscodeSettings settings;
    settings.codec = c.codec;
    settings.container = c.container;
    const std::string movie = transcode(frames, settings);
    EXPECT_EQ(test::stream_field(movie, "v", "pix_fmt"), c.pix_fmt);
    // Limited-range codes grow by a power of two with the depth: the factor is 1 at 8 bits, 4 at
    // 10 and 16 at 12. The tolerance below stays at two codes up to 10 bits and widens to eight
    // for values read at 12.
    const double scale = std::ldexp(1.0, c.bits - 8);
    expect_yuv(movie, {expected8.y * scale, expected8.cb * scale, expected8.cr * scale},
               std::ldexp(1.0, std::max(c.bits - 10, 0)));
    // Movies are written beside the frames under a free name, so removing each one lets the next
    // codec start from a folder that holds the frames alone.
    fs::remove(movie);
  }
}

// Cineon printing density as published by Kodak: black 95, white 685,
// 0.002 density per code, negative gamma 0.6; black lifted to zero.
double cineon_linear(double code) {
  // Inverse of cineon_grey_code: code 685 gives 1, code 95 gives 0, and lower codes give negative
  // light. The caller has to clamp those before raising them to a fractional power, which would
  // yield NaN.
  const double black = std::pow(10.0, (95.0 - 685.0) * 0.002 / 0.6);
  return (std::pow(10.0, (code - 685.0) * 0.002 / 0.6) - black) / (1 - black);
}

TEST_F(SequencePictureTest, DpxHeaderTransferChoosesTheColourReading) {
  struct Case {
    std::string what;
    std::string transfer;  // oiiotool's name; empty: left undefined
    std::string data_type;
    std::string endian;
    std::vector<double> stored;  // code values / maximum
    // Applied to default settings, so each case states just the option by which it departs from
    // them.
    std::function<void(SequenceTranscodeSettings&)> change;
    std::function<double(double)> display;  // of one stored component
  };
  const auto none = [](SequenceTranscodeSettings&) {};
  const auto gamma22 = [](double v) { return std::pow(v, 1 / 2.2); };
  const auto cineon22 = [](double v) { return std::pow(std::max(cineon_linear(v * 1023), 0.0), 1 / 2.2); };
  const std::vector<double> grey{0.18, 0.18, 0.18};
  // Code 470 decodes to about 0.183 linear and lands at a luma near 117. Read as linear light the
  // same stored value would land near 170, so one patch is enough to tell the two readings apart.
  const double code470 = 470.0 / 1023.0;
  const std::vector<double> cineon_grey{code470, code470, code470};
  // With default settings the header decides: "Linear" takes the display gamma alone, while
  // printing density, logarithmic, user defined and undefined all go through the Cineon curve. An
  // explicit log mode outranks the header: "cineon" converts frames declared linear, and "none"
  // passes the stored values on without even the gamma.
  const Case cases[] = {
      {"linear grey", "Linear", "uint16", "little", grey, none, gamma22},
      {"linear orange", "Linear", "uint16", "big", ORANGE, none, gamma22},
      {"linear 10-bit big-endian", "Linear", "uint10", "big", ORANGE, none, gamma22},
      {"linear, gamma 2.4", "Linear", "uint16", "little", ORANGE, [](auto& s) { s.gamma = 2.4; },
       [](double v) { return std::pow(v, 1 / 2.4); }},
      {"linear, applyGamma false: the Rec. 709 transfer", "Linear", "uint16", "little", ORANGE,
       [](auto& s) { s.apply_gamma = false; }, [](double v) { return test::bt709_encode(v); }},
      {"linear, explicit cineon keeps its meaning", "Linear", "uint10", "little", cineon_grey,
       [](auto& s) { s.log_conversion = "cineon"; }, cineon22},
      {"linear, explicit none", "Linear", "uint16", "little", ORANGE,
       [](auto& s) { s.log_conversion = "none"; }, [](double v) { return v; }},
      {"printing density", "Printing density", "uint10", "big", cineon_grey, none, cineon22},
      {"logarithmic", "Logarithmic", "uint10", "little", cineon_grey, none, cineon22},
      {"user defined", "User defined", "uint10", "little", cineon_grey, none, cineon22},
      {"undefined", "", "uint10", "big", cineon_grey, none, cineon22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::StudioFrames spec;
    spec.pattern = "scan.%04d.dpx";
    spec.color = c.stored;
    spec.data_type = c.data_type;
    spec.attributes = {{"oiio:Endian", c.endian}};
    if (!c.transfer.empty()) spec.attributes.emplace_back("dpx:Transfer", c.transfer);
    SequenceTranscodeSettings settings;
    c.change(settings);
    const int bits = c.data_type == "uint10" ? 10 : 16;
    test::Rgb display{};
    // Here the rounding precedes the curve, the reverse of display_of, because these files hold
    // the values before the display encoding and the transcode applies the curve to what was
    // stored.
    for (int i = 0; i < 3; ++i) display[i] = c.display(test::quantized(c.stored[i], bits));
    expect_yuv(transcode(studio(spec), settings), test::rec709_limited(display));
  }
}

TEST_F(SequencePictureTest, UnreadableAndSpoiltFramesFailBeforeFfmpegRuns) {
  struct Case {
    std::string what;
    test::StudioFrames spec;
    // Runs after the frames are written and before detection, so the damage is already there when
    // the sequence is probed. The first two cases leave the files intact since the format itself
    // is the reason for refusal.
    std::function<void(const fs::path& folder)> spoil;
    std::string error;
  };
  const auto intact = [](const fs::path&) {};
  const auto frames_of = [](const std::string& pattern, const std::string& data_type,
                            std::vector<std::pair<std::string, std::string>> attributes = {}) {
    test::StudioFrames spec;
    spec.pattern = pattern;
    spec.data_type = data_type;
    spec.attributes = std::move(attributes);
    // Frames 1002 and 1003, which the spoilers touch, have to lie inside the written range.
    spec.last = 1004;
    return spec;
  };
  const Case cases[] = {
      {"packed DPX", frames_of("p.%04d.dpx", "uint10", {{"dpx:Packing", "Packed"}}), intact,
       "10-bit packed DPX frames cannot be read; write filled DPX (method A or B), 16-bit DPX or EXR"},
      {"float TIFF", frames_of("p.%04d.tif", "float"), intact,
       "32-bit float TIFF frames cannot be read; write EXR or 16-bit TIFF"},
      {"empty frame", frames_of("p.%04d.png", "uint8"),
       [](const fs::path& folder) { vexmoor::testing::write_file(folder / "p.1003.png", ""); },
       "Frame 1003 (p.1003.png) is empty (0 bytes)"},
      {"truncated DPX", frames_of("p.%04d.dpx", "uint16"),
       [](const fs::path& folder) { fs::resize_file(folder / "p.1002.dpx", 10000); },
       "Frame 1002 (p.1002.dpx) is truncated: 10000 of 26624 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pointer difference is the index of the case and works only because the loop variable is
    // a reference into the array; a copy would have an unrelated address.
    const fs::path folder = scratch() / ("spoilt_" + std::to_string(&c - cases));
    test::write_studio_frames(folder, c.spec);
    c.spoil(folder);
    const SequenceInfo sequence = detected(folder);
    // Detection and probing record the reason in the sequence, and transcode has to throw that
    // same text. A failure of another type would escape the catch below and fail the test as well.
    EXPECT_EQ(sequence.error, c.error);
    try {
      transcode(sequence, {});
      ADD_FAILURE() << "no failure";
    } catch (const RuntimeFailure& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // A movie would lie in this folder with another extension, so finding only the frames' own
    // extension shows that no output was begun or left behind.
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().extension(), fs::path(c.spec.pattern).extension()) << "left: " << entry.path();
  }
  EXPECT_FALSE(working_folders_left());
}

// 0x76 is 118, so the expected luma is 16 + 219 * 118 / 255, about 117. If the requested gamma
// were applied to these frames the result would be near 170.
TEST_F(SequencePictureTest, TgaFramesAreDisplayReferred) {
  FrameSpec spec;
  spec.pattern = "paint.%04d.tga";
  spec.last = 2;
  spec.source = "color=c=0x767676:size=64x48:rate=24";
  spec.pix_fmt = "bgr24";
  const SequenceInfo tga = frames(spec);
  EXPECT_EQ(tga.color_space, "srgb");
  EXPECT_FALSE(tga.is_linear);
  SequenceTranscodeSettings settings;
  settings.apply_gamma = true;  // applies to linear formats only
  EXPECT_NEAR(test::mean_luma(transcode(tga, settings)), luma(0x76 / 255.0), 2.0);
}

// A rate taken literally from the decimal 23.976 would be 2997/125, which drifts from the
// broadcast rate 24000/1001. The field read back is a fraction too, hence "25/1" for a whole rate.
TEST_F(SequencePictureTest, NtscRatesReachTheMovieAsFractions) {
  FrameSpec spec;
  spec.last = 3;
  spec.size = "32x32";
  const SequenceInfo sequence = frames(spec);
  const std::pair<double, const char*> cases[] = {{23.976, "24000/1001"},  {29.97, "30000/1001"},
                                                  {47.952, "48000/1001"},  {59.94, "60000/1001"},
                                                  {119.88, "120000/1001"}, {25.0, "25/1"}};
  for (const auto& [fps, rate] : cases) {
    SequenceTranscodeSettings settings;
    settings.fps = fps;
    EXPECT_EQ(test::stream_field(transcode(sequence, settings), "v", "r_frame_rate"), rate) << fps;
  }
}

TEST_F(SequencePictureTest, NumbersThatOutgrowTheirPaddingAreOneSequence) {
  FrameSpec spec;
  spec.pattern = "s.%02d.png";  // s.01 ... s.99, s.100
  spec.last = 100;
  spec.size = "16x16";
  const SequenceInfo sequence = frames(spec);
  EXPECT_EQ(sequence.pattern, "s.%02d.png");
  EXPECT_EQ(sequence.padding, 2);
  // %02d sets a minimum width, so frame 100 is still s.100.png under the same pattern. A count of
  // 99 would mean that it was split off as a sequence of its own.
  EXPECT_EQ(sequence.frame_range.count, 100);
  EXPECT_EQ(test::count_video_frames(transcode(sequence, {})), 100);
}

TEST_F(SequencePictureTest, AudioNeverCutsThePicture) {
  struct Case {
    double audio_seconds;
    const char* codec;
    const char* container;
    const char* audio_codec;
  };
  const Case cases[] = {
      {0.5, "h264", "mp4", "aac"},
      {5.0, "h264", "mp4", "aac"},
      {0.5, "vp9", "webm", "opus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} s of audio, {} in {}", c.audio_seconds, c.codec, c.container));
    FrameSpec spec;
    spec.last = 48;  // 2 s at 24 fps
    spec.size = "32x32";
    // The frames() helper is not used here because the WAV has to lie beside the frames before
    // detection looks for it.
    const fs::path folder = scratch() / fmt::format("audio_{}_{}", c.audio_seconds, c.container);
    test::make_frames(folder, spec);
    test::make_wav(folder / "mix.wav", c.audio_seconds);
    SequenceTranscodeSettings settings;
    settings.codec = c.codec;
    settings.container = c.container;
    const std::string movie = transcode(detected(folder), settings);
    EXPECT_EQ(test::count_video_frames(movie), 48);
    EXPECT_EQ(test::stream_summary(movie, "a"), c.audio_codec);
    // The picture lasts 48 / 24 = 2 s, so 0.5 s of sound has to be padded and 5 s cut to that
    // length. MP4 stores a duration for each track; for WebM the test relies on the frame count
    // and the audio codec.
    if (std::string(c.container) == "mp4") {
      EXPECT_NEAR(std::stod(test::stream_field(movie, "a", "duration")), 2.0, 0.05);
    }
  }
}

TEST_F(SequencePictureTest, FrameRangesOutsideTheShotAreRefused) {
  FrameSpec spec;
  spec.first = 1001;
  spec.last = 1005;
  spec.size = "16x16";
  const SequenceInfo shot = frames(spec);
  FrameSpec sparse_spec;
  sparse_spec.size = "16x16";
  const fs::path sparse_folder = scratch() / "sparse";
  fs::create_directories(sparse_folder);
  // Frames 1 and 5000 only: rendered as 1-2, the second renamed.
  sparse_spec.last = 2;
  test::make_frames(sparse_folder, sparse_spec);
  fs::rename(sparse_folder / "shot.0002.png", sparse_folder / "shot.5000.png");
  const SequenceInfo sparse = detected(sparse_folder);

  struct Case {
    const SequenceInfo* sequence;
    std::optional<std::int64_t> start, end;
    const char* error;
  };
  // The sparse case gives no range at all: the whole shot spans 5000 frames with 2 present, so
  // 5000 - 2 = 4998 would have to be filled in. It is refused although both ends are real frames.
  const Case cases[] = {
      {&shot, 1, std::nullopt, "Start frame 1 is before the first frame 1001"},
      {&shot, -1000000000, std::nullopt, "Start frame -1000000000 is before the first frame 1001"},
      {&shot, std::nullopt, 1006, "End frame 1006 is after the last frame 1005"},
      {&shot, 1004, 1002, "End frame 1002 is before the start frame 1004"},
      {&sparse, std::nullopt, std::nullopt,
       "Frames 1-5000 would hold 4998 missing frames with only 2 present"},
  };
  for (const Case& c : cases) {
    SequenceTranscodeSettings settings;
    settings.start_frame = c.start;
    settings.end_frame = c.end;
    try {
      transcode(*c.sequence, settings);
      ADD_FAILURE() << "no failure: " << c.error;
    } catch (const InvalidValueFailure& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  for (const auto& entry : fs::directory_iterator(shot.directory))
    EXPECT_EQ(entry.path().extension(), ".png") << "a movie was written: " << entry.path();
}

TEST_F(SequencePictureTest, NumbersBeyondFfmpegsStartRangeAreRead) {
  FrameSpec spec;
  spec.pattern = "big.%04d.png";
  spec.last = 3;
  spec.size = "16x16";
  const fs::path folder = scratch() / "big";
  test::make_frames(folder, spec);
  // The frames are rendered as 1 to 3 and then renamed to 3000000001 and up, past 2147483647, the
  // largest value of the 32-bit integer that FFmpeg takes as a start number.
  for (int n = 1; n <= 3; ++n)
    fs::rename(folder / fmt::format("big.{:04}.png", n),
               folder / fmt::format("big.{}.png", 3000000000LL + n));
  const SequenceInfo sequence = detected(folder);
  ASSERT_EQ(sequence.frame_range.first, 3000000001LL);
  EXPECT_EQ(test::count_video_frames(transcode(sequence, {})), 3);
}

TEST_F(SequencePictureTest, FolderWithAPercentSignIsProbedAndCropped) {
  FrameSpec spec;
  spec.last = 2;
  spec.size = "65x49";
  // Rendered elsewhere: FFmpeg's image muxer would read the "%" too.
  test::make_frames(scratch() / "plain", spec);
  // "%d" at the start of "%done" reads like a frame number placeholder, so the folder's part of
  // the path must be kept out of FFmpeg's pattern expansion in the probe as well as in the
  // transcode.
  const fs::path folder = scratch() / "100%done";
  fs::rename(scratch() / "plain", folder);
  const SequenceInfo sequence = detected(folder);
  EXPECT_EQ(sequence.width, 65);
  EXPECT_EQ(sequence.height, 49);
  // 4:2:0 H.264 needs even sides, so 65x49 loses one column and one row.
  EXPECT_EQ(test::stream_summary(transcode(sequence, {}), "v"), "h264,64,48");
}

TEST_F(SequencePictureTest, DnxhrMovieKeepsItsChroma) {
  FrameSpec spec;
  spec.last = 2;
  spec.size = "256x144";
  SequenceTranscodeSettings settings;
  settings.codec = "dnxhd";
  EXPECT_EQ(test::stream_field(transcode(frames(spec), settings), "v", "pix_fmt"), "yuv422p");
}

TEST_F(SequencePictureTest, FailureTextNamesTheCause) {
  FrameSpec spec;
  spec.last = 3;
  spec.size = "16x16";
  const SequenceInfo sequence = frames(spec);
  // The files go after detection, so the sequence still describes a complete shot and the failure
  // arises when the frames are opened for the movie.
  for (const auto& entry : fs::directory_iterator(sequence.directory)) fs::remove(entry.path());
  try {
    transcode(sequence, {});
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeFailure& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Could find no file with path"), std::string::npos) << text;
    EXPECT_EQ(text.find("ffmpeg version"), std::string::npos) << text;
  }
}

TEST_F(SequencePictureTest, UndecodableFormatIsRefusedByName) {
  const fs::path folder = scratch() / "radiance";
  fs::create_directories(folder);
  // The files hold nothing but the opening line of a Radiance header. The expected text names the
  // extension, so the user learns which format was refused.
  for (int n = 1; n <= 2; ++n)
    vexmoor::testing::write_file(folder / fmt::format("sky.{:04}.hdr", n), "#?RADIANCE\n");
  const SequenceInfo sequence = detected(folder);
  try {
    transcode(sequence, {});
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Unsupported frame format .hdr: this FFmpeg cannot decode it");
  }
}

TEST_F(SequencePictureTest, StopEndsTheFrameLinksPromptly) {
  // Many frames with one hole: the movie would be read through links.
  const fs::path folder = scratch() / "long";
  fs::create_directories(folder);
  constexpr int FRAMES = 20000;
  for (int n = 1; n <= FRAMES; ++n) {
    if (n != 5) vexmoor::testing::write_file(folder / fmt::format("f.{:05}.png", n), "");
  }
  // Detection alone, without the probe that detected() adds: the files are empty and could not be
  // read as pictures.
  const SequenceInfo sequence = *detect_sequence(folder);
  // The cancellation below is tested at the linking stage, so the test is meaningless unless the
  // hole at frame 5 really forces links for this range.
  ASSERT_TRUE(needs_frame_links(sequence, 1, FRAMES));
  // The stop check answers true from its first call. The exception type shows that the preparation
  // itself gave up, and the folder check after it shows that the links already made are cleared
  // away.
  EXPECT_THROW(transcode(sequence, {}, [] { return true; }), LinkingCancelled);
  EXPECT_FALSE(working_folders_left());
}

}  // namespace
}  // namespace vexmoor::sequence
