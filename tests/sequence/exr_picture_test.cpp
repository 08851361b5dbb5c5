// Movies made from EXR frames as renderers and compositing tools write them
// (every compression, half and float, tiles, line orders, windows, parts
// and layers, luminance files, chromaticities, NaN and infinity), read back
// without any conversion and compared patch by patch with the published
// formulas; and frames that cannot be read, named before anything else.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "sequence/detection.hpp"
#include "sequence/exr_frames.hpp"
#include "sequence/exr_test_frames.hpp"
#include "sequence/sequence_frames.hpp"
#include "sequence/sequence_transcode.hpp"
#include "sequence/studio_frames.hpp"
#include "transcoder/process.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence::exr_picture {
namespace {

namespace fs = std::filesystem;
using test::ExrColour;
using test::ExrTestPart;
using test::Rgb;
using test::Yuv;
using transcoder::test::run_on_loop;
using transcoder::test::SYSTEM_FFMPEG;
using transcoder::test::SYSTEM_FFPROBE;

// Both sides are even so 4:2:0 halves them exactly: 3072 luma bytes and two 32x24 chroma planes of
// 768 bytes make the 4608 bytes (WIDTH * HEIGHT * 3 / 2) that the size checks expect.
constexpr int WIDTH = 64;
constexpr int HEIGHT = 48;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Patch colours are linear light with opaque alpha. Expected values go through display_of first,
// so 0.18 becomes about 0.459 at gamma 2.2.
const ExrColour GREY{0.18f, 0.18f, 0.18f, 1.0f};
const ExrColour ORANGE{0.8f, 0.05f, 0.02f, 1.0f};
const ExrColour WHITE{1.0f, 1.0f, 1.0f, 1.0f};
const ExrColour BLUE{0.02f, 0.1f, 0.6f, 1.0f};
const ExrColour BLACK{0.0f, 0.0f, 0.0f, 1.0f};

// The picture's four quadrants, in display-window coordinates.
struct Quadrants {
  // The order top left, top right, bottom left, bottom right is shared by list(), CENTRES and the
  // expected arrays. They are matched by index alone, so all of them must change together.
  ExrColour top_left = GREY, top_right = ORANGE, bottom_left = WHITE, bottom_right = BLUE;
  std::array<ExrColour, 4> list() const { return {top_left, top_right, bottom_left, bottom_right}; }
};

// The four quadrants as patches of a display window whose top left is (x0, y0).
test::ExrPixels quadrant_pixels(const Quadrants& q, int x0 = 0, int y0 = 0) {
  // At 64x48 each patch is 32x24. With the origin at (1000, 500), the bottom right patch starts at
  // (1032, 524).
  const int w = WIDTH / 2, h = HEIGHT / 2;
  return test::exr_patches({{test::exr_box(x0, y0, w, h), q.top_left},
                            {test::exr_box(x0 + w, y0, w, h), q.top_right},
                            {test::exr_box(x0, y0 + h, w, h), q.bottom_left},
                            {test::exr_box(x0 + w, y0 + h, w, h), q.bottom_right}});
}

// Linear light to display values: the 1/gamma power, clamped to 0..1.
Rgb display_of(const ExrColour& linear, double gamma = 2.2) {
  // Only the three colour channels are read; alpha plays no part in the expected value.
  Rgb out{};
  for (int c = 0; c < 3; ++c) {
    // NaN has to be caught before the clamp, because its comparisons are all false and std::clamp
    // would hand it back unchanged. Infinities need no special case: they clamp to 1 and 0.
    const double v = std::isnan(linear[c]) ? 0.0 : std::clamp<double>(linear[c], 0.0, 1.0);
    out[c] = std::pow(v, 1.0 / gamma);
  }
  return out;
}

// The first frame of an 8-bit 4:2:0 movie as stored (no conversion).
struct Picture {
  int width = 0, height = 0;
  // The full luma plane comes first, then the Cb plane and the Cr plane, each a quarter of its
  // size, with no padding between rows.
  std::string planes;
  // No bounds are checked, so the caller must know that planes is complete. For (48, 12) in a
  // 64x48 picture, luma is byte 12 * 64 + 48 = 816, the chroma offset is 6 * 32 + 24 = 216, Cb is
  // byte 3072 + 216 = 3288 and Cr is byte 3840 + 216 = 4056.
  Yuv at(int x, int y) const {
    const auto byte = [&](std::size_t i) {
      // Plain char may be signed, and a stored 235 would then read as -21 without the step through
      // unsigned char.
      return static_cast<double>(static_cast<unsigned char>(planes[i]));
    };
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    const std::size_t chroma_at = static_cast<std::size_t>(y / 2) * (width / 2) + x / 2;
    return {byte(static_cast<std::size_t>(y) * width + x), byte(luma + chroma_at),
            byte(luma + luma / 4 + chroma_at)};
  }
};

// Decodes one frame to standard output and keeps the raw bytes. A wrong format or size is recorded
// as a failure, yet the picture is still returned, so callers must cope with short planes.
Picture first_frame(const std::string& movie) {
  Picture picture{WIDTH, HEIGHT, {}};
  transcoder::ProcessOptions options;
  // No pixel format is requested, so FFmpeg has no reason to convert and the bytes keep the
  // movie's own matrix and range. Rawvideo adds no header, which makes byte 0 the first luma
  // sample.
  options.argv = {SYSTEM_FFMPEG, "-v", "error", "-i", movie, "-frames:v", "1", "-f", "rawvideo", "pipe:1"};
  const auto result = run_on_loop([&](asio::io_context& io) { return transcoder::run_process(io, options); });
  // The plane arithmetic in Picture holds only for 8-bit 4:2:0; another format would put the
  // chroma offsets in the wrong place.
  EXPECT_EQ(test::stream_field(movie, "v", "pix_fmt"), "yuv420p");
  picture.planes = result.stdout_text;
  EXPECT_EQ(picture.planes.size(), static_cast<std::size_t>(WIDTH * HEIGHT * 3 / 2)) << result.stderr_text;
  return picture;
}

// Centres of the quadrants, away from the chroma of their neighbours.
constexpr std::array<std::pair<int, int>, 4> CENTRES{{{16, 12}, {48, 12}, {16, 36}, {48, 36}}};

// Compares one pixel at the centre of each patch, with two 8-bit code values of slack for each
// component.
void expect_quadrants(const Picture& picture, const std::array<Rgb, 4>& display) {
  // first_frame has already recorded a wrong size as a failure. Going on would index past the end
  // of the string.
  if (picture.planes.size() != static_cast<std::size_t>(WIDTH * HEIGHT * 3 / 2)) return;
  for (std::size_t q = 0; q < 4; ++q) {
    SCOPED_TRACE(fmt::format("quadrant {}", q));
    const Yuv expected = test::rec709_limited(display[q]);
    const Yuv got = picture.at(CENTRES[q].first, CENTRES[q].second);
    EXPECT_NEAR(got.y, expected.y, 2.0);
    EXPECT_NEAR(got.cb, expected.cb, 2.0);
    EXPECT_NEAR(got.cr, expected.cr, 2.0);
  }
}

// Expected display values in the same quadrant order as the input, ready for expect_quadrants.
std::array<Rgb, 4> displayed(const Quadrants& q, double gamma = 2.2) {
  const auto list = q.list();
  return {display_of(list[0], gamma), display_of(list[1], gamma), display_of(list[2], gamma),
          display_of(list[3], gamma)};
}

class ExrPictureTest : public transcoder::test::ToolSettingsTest {
 protected:
  ExrPictureTest() {
    use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE);
    fs::create_directories(scratch() / "tmp");
    // Temporary folders are directed into the test's own scratch area, the place
    // working_folders_left() looks in. The folder is created first so that it exists when a
    // transcode needs it.
    env_.set("TMPDIR", (scratch() / "tmp").string());
  }

  // Frames 1001 and 1002 of `parts` in a fresh folder, detected and probed.
  SequenceInfo frames(const std::vector<ExrTestPart>& parts) {
    // One test may call this many times. A new number for each call keeps a movie or a spoiled
    // frame of one case out of the next case's sequence.
    const fs::path folder = scratch() / ("shot" + std::to_string(next_folder_++));
    fs::create_directories(folder);
    for (int number : {1001, 1002}) test::write_exr(folder / fmt::format("shot.{}.exr", number), parts);
    std::optional<SequenceInfo> found = detect_sequence(folder);
    // There is no sequence to return here, so the helper throws, which ends the test instead of
    // letting it go on with an empty value.
    if (!found) throw std::runtime_error("no sequence in " + folder.string());
    run_on_loop([&](asio::io_context& io) { return probe_sequence(io, *found); });
    return *found;
  }
  // Returns the path of the finished movie. Failures are not caught here, because the tests for
  // bad frames and unknown layers check the exception itself.
  std::string transcode(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings = {}) {
    return run_on_loop(
        [&](asio::io_context& io) { return transcode_image_sequence(io, sequence, settings); });
  }
  bool working_folders_left() const { return test::working_folders_left(scratch() / "tmp"); }

 private:
  int next_folder_ = 0;
};

// The base part that most cases start from: one RGBA layer without a name, holding the quadrants
// in a window at the origin. Each test then changes just the property it is about.
ExrTestPart quadrant_part(Imf::Compression compression, Imf::PixelType type, const Quadrants& q = {}) {
  ExrTestPart part;
  part.display_window = test::exr_box(0, 0, WIDTH, HEIGHT);
  part.compression = compression;
  part.pixel_type = type;
  part.layers = {test::ExrTestLayer{"", test::EXR_RGBA, quadrant_pixels(q), std::nullopt}};
  return part;
}

TEST_F(ExrPictureTest, EveryCompressionAndChannelTypeGivesThePicture) {
  // Some of these are lossy, such as B44 and DWAA. Flat patches whose edges fall on multiples of 8
  // pixels keep that loss small at the centres, so one tolerance serves the whole list.
  const Imf::Compression compressions[] = {
      Imf::NO_COMPRESSION,   Imf::RLE_COMPRESSION,   Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,
      Imf::PIZ_COMPRESSION,  Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION,  Imf::B44A_COMPRESSION,
      Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION};
  for (const Imf::Compression compression : compressions) {
    for (const Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
      SCOPED_TRACE(fmt::format("compression {} type {}", static_cast<int>(compression),
                               type == Imf::HALF ? "half" : "float"));
      const SequenceInfo sequence = frames({quadrant_part(compression, type)});
      expect_quadrants(first_frame(transcode(sequence)), displayed(Quadrants{}));
    }
  }
}

TEST_F(ExrPictureTest, LayoutsRenderersWriteGiveThePicture) {
  struct Case {
    const char* name;
    // A function, so that the parts of a case are built only when its turn comes. Some capture the
    // locals above by reference and must run within this test.
    std::function<std::vector<ExrTestPart>()> parts;
    // When empty, the transcode has to pick the part or layer by itself, and the expected
    // quadrants show which one it should have picked.
    std::optional<std::string> layer;
    Quadrants expected;
  };
  // Every quadrant differs from the default arrangement, so reading the wrong part or layer shows
  // in all four patches.
  const Quadrants other{BLUE, WHITE, ORANGE, GREY};
  const auto tiled = [](Imf::LineOrder order) {
    ExrTestPart part = quadrant_part(Imf::PIZ_COMPRESSION, Imf::FLOAT);
    // The picture becomes 4 by 3 tiles. The middle row covers y 16 to 31, so the patch edge at y
    // 24 runs through tiles and not only between them.
    part.tiles = std::pair{16, 16};
    part.line_order = order;
    return std::vector{part};
  };
  const Case cases[] = {
      {"tiled, random order", [&] { return tiled(Imf::RANDOM_Y); }, std::nullopt, {}},
      {"tiled, decreasing", [&] { return tiled(Imf::DECREASING_Y); }, std::nullopt, {}},
      {"scan lines, decreasing",
       [] {
         ExrTestPart part = quadrant_part(Imf::ZIP_COMPRESSION, Imf::HALF);
         // Line order changes only how rows are stored in the file. The expected quadrants stay as
         // they were, so a picture turned upside down would fail.
         part.line_order = Imf::DECREASING_Y;
         return std::vector{part};
       },
       std::nullopt,
       {}},
      {"display window away from the origin, data window beyond it",
       [] {
         ExrTestPart part = quadrant_part(Imf::ZIP_COMPRESSION, Imf::HALF);
         part.display_window = test::exr_box(1000, 500, WIDTH, HEIGHT);
         // The data window reaches ten pixels past the display window on each side: 990 to 1074
         // across against 1000 to 1064. Using it as the picture would give 84x68, which the size
         // check rejects.
         part.data_window = test::exr_box(990, 490, WIDTH + 20, HEIGHT + 20);
         // Pixels are given in the same coordinates as the windows, so the patches have to move
         // with the display window.
         part.layers.front().pixels = quadrant_pixels({}, 1000, 500);
         return std::vector{part};
       },
       std::nullopt,
       {}},
      {"odd sides, cropped to even ones by FFmpeg",
       [] {
         ExrTestPart part = quadrant_part(Imf::ZIP_COMPRESSION, Imf::HALF);
         // The window is 65x49, and 4:2:0 needs even sides. Losing one column and one row brings
         // back 64x48, with the patch centres unmoved.
         part.display_window = test::exr_box(0, 0, WIDTH + 1, HEIGHT + 1);
         return std::vector{part};
       },
       std::nullopt,
       {}},
      {"multi-part, an AOV first",
       [&] {
         ExrTestPart depth = quadrant_part(Imf::ZIP_COMPRESSION, Imf::FLOAT, other);
         depth.name = "depth";
         // A part with no colour at all stands first and another colour part second, so taking the
         // first part, or the first with colour, gives the wrong quadrants.
         depth.layers.front().channels = {"Z"};
         ExrTestPart aov = quadrant_part(Imf::ZIP_COMPRESSION, Imf::HALF, other);
         aov.name = "diffuse";
         ExrTestPart beauty = quadrant_part(Imf::PIZ_COMPRESSION, Imf::HALF);
         beauty.name = "beauty";
         return std::vector{depth, aov, beauty};
       },
       std::nullopt,
       {}},
      {"multi-part, a part chosen",
       [&] {
         // The beauty stands first here, so the expected quadrants appear only if the requested
         // name overrides the automatic choice.
         ExrTestPart beauty = quadrant_part(Imf::PIZ_COMPRESSION, Imf::HALF);
         beauty.name = "beauty";
         ExrTestPart aov = quadrant_part(Imf::ZIP_COMPRESSION, Imf::HALF, other);
         aov.name = "diffuse";
         return std::vector{beauty, aov};
       },
       "diffuse", other},
      {"prefixed layers beside the beauty, one chosen",
       [&] {
         ExrTestPart part = quadrant_part(Imf::ZIP_COMPRESSION, Imf::HALF);
         part.layers.push_back({"specular", test::EXR_RGB, quadrant_pixels(other), std::nullopt});
         return std::vector{part};
       },
       "specular", other},
      {"prefixed layers only: the one named main",
       [&] {
         ExrTestPart part = quadrant_part(Imf::ZIP_COMPRESSION, Imf::HALF);
         // Replacing the list leaves no unprefixed channels to fall back on. The expected layer
         // sits in the middle, so neither the first nor the last one would pass.
         part.layers = {{"normals", {"X", "Y2", "Z"}, quadrant_pixels(other), std::nullopt},
                        {"main", test::EXR_RGBA, quadrant_pixels({}), std::nullopt},
                        {"diffuse", test::EXR_RGB, quadrant_pixels(other), std::nullopt}};
         return std::vector{part};
       },
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SequenceInfo sequence = frames(c.parts());
    SequenceTranscodeSettings settings;
    settings.layer = c.layer;
    expect_quadrants(first_frame(transcode(sequence, settings)), displayed(c.expected));
  }
}

// Luminance weights of Rec. 709 primaries, the ones such files are written with.
double luminance_709(const ExrColour& c) {
  // Works on linear values. The weights add up to 1, so neutral colours keep their value, while
  // ORANGE gives 0.17008 + 0.03576 + 0.00144, about 0.207.
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}

TEST_F(ExrPictureTest, LuminanceFilesBecomeGreyOrColour) {
  const Quadrants q;
  std::array<Rgb, 4> grey{};
  for (std::size_t i = 0; i < 4; ++i) {
    // Luminance is taken in linear light and encoded afterwards; mixing already encoded values
    // would give a different grey for the coloured patches.
    const float y = static_cast<float>(luminance_709(q.list()[i]));
    grey[i] = display_of({y, y, y, 1.0f});
  }
  struct Case {
    std::vector<std::string> channels;
    std::array<Rgb, 4> expected;
  };
  // Luminance alone, or with alpha, can only give grey. With chroma channels the original colours
  // must come back.
  const Case cases[] = {{test::EXR_Y, grey}, {test::EXR_YA, grey}, {test::EXR_YC, displayed(q)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} channels", c.channels.size()));
    ExrTestPart part = quadrant_part(Imf::ZIP_COMPRESSION, Imf::HALF, q);
    part.layers.front().channels = c.channels;
    expect_quadrants(first_frame(transcode(frames({part}))), c.expected);
  }
}

TEST_F(ExrPictureTest, ColourIsConvertedEncodedAndCleanedInFloatingPoint) {
  // ACEScg (AP1, D60-ish white) to Rec. 709 D65 with Bradford adaptation, as
  // published with the ACES documentation and colour-science.
  const double ACESCG_TO_REC709[9] = {1.70505,  -0.62179, -0.08326, -0.13026, 1.14080,
                                      -0.01055, -0.02400, -0.12897, 1.15297};
  // The matrix is stored by rows and applied to linear light, before the display curve. Each row
  // adds up to about 1, so grey and white hardly move and only the orange and blue patches show
  // whether the conversion took place.
  const auto ap1_to_rec709 = [&](const ExrColour& c) {
    ExrColour out{0, 0, 0, 1};
    for (int r = 0; r < 3; ++r)
      out[r] = static_cast<float>(ACESCG_TO_REC709[3 * r] * c[0] + ACESCG_TO_REC709[3 * r + 1] * c[1] +
                                  ACESCG_TO_REC709[3 * r + 2] * c[2]);
    return out;
  };
  const Quadrants q;
  std::array<Rgb, 4> from_ap1{};
  // Converted values may leave the 0..1 range and are clamped by display_of. ORANGE becomes
  // roughly (1.33, -0.05, -0.003), which is shown as pure red.
  for (std::size_t i = 0; i < 4; ++i) from_ap1[i] = display_of(ap1_to_rec709(q.list()[i]));
  std::array<Rgb, 4> rec709{};
  for (std::size_t i = 0; i < 4; ++i)
    rec709[i] = {test::bt709_encode(q.list()[i][0]), test::bt709_encode(q.list()[i][1]),
                 test::bt709_encode(q.list()[i][2])};
  // NaN and negative infinity must become 0, positive infinity 1, and finite values clip to 0..1.
  // The last two patches mix bad and good channels, so 0.5 and 0.18 must survive beside them:
  // cleaning works per channel, not per pixel.
  const Quadrants dirty{
      {NaN, NaN, NaN, 1.0f}, {INF, INF, INF, 1.0f}, {-INF, 0.5f, NaN, 1.0f}, {4.0f, 0.18f, -0.5f, 1.0f}};
  const std::array<Rgb, 4> cleaned{display_of(BLACK), display_of(WHITE), display_of({0.0f, 0.5f, 0.0f, 1.0f}),
                                   display_of({1.0f, 0.18f, 0.0f, 1.0f})};
  struct Case {
    const char* name;
    Quadrants written;
    std::optional<Imf::Chromaticities> chromaticities;
    SequenceTranscodeSettings settings;
    std::array<Rgb, 4> expected;
  };
  SequenceTranscodeSettings gamma_24;
  // At 2.4 a linear 0.18 is shown as about 0.489 instead of 0.459, nearly 7 of the 219 luma steps
  // and so well outside the tolerance.
  gamma_24.gamma = 2.4;
  SequenceTranscodeSettings no_gamma;
  // Switching the gamma off is expected to give the Rec. 709 curve, not raw linear values: 0.18
  // becomes about 0.409.
  no_gamma.apply_gamma = false;
  SequenceTranscodeSettings premultiplied;
  premultiplied.premultiply = true;
  // The arguments are the red, green, blue and white points. A default-constructed Chromaticities
  // holds the Rec. 709 values, which is why the case stating them expects an unchanged picture.
  const Imf::Chromaticities ap1(Imath::V2f(0.713f, 0.293f), Imath::V2f(0.165f, 0.830f),
                                Imath::V2f(0.128f, 0.044f), Imath::V2f(0.32168f, 0.33767f));
  const Case cases[] = {
      {"gamma 2.4", q, std::nullopt, gamma_24, displayed(q, 2.4)},
      {"Rec. 709 transfer", q, std::nullopt, no_gamma, rec709},
      {"Rec. 709 chromaticities stated", q, Imf::Chromaticities(), {}, displayed(q)},
      {"ACEScg chromaticities", q, ap1, {}, from_ap1},
      {"NaN, infinities, out of range", dirty, std::nullopt, {}, cleaned},
      {"premultiply asked for: EXR colour is premultiplied already", q, std::nullopt, premultiplied,
       displayed(q)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExrTestPart part = quadrant_part(Imf::PIZ_COMPRESSION, Imf::FLOAT, c.written);
    part.chromaticities = c.chromaticities;
    expect_quadrants(first_frame(transcode(frames({part}), c.settings)), c.expected);
  }
}

TEST_F(ExrPictureTest, EveryCodecGetsTheMatrixDepthAndChromaItTags) {
  ExrTestPart part = quadrant_part(Imf::PIZ_COMPRESSION, Imf::HALF);
  part.display_window = test::exr_box(0, 0, 256, 144);  // DNxHR's smallest picture
  // With one colour over the whole frame, the mean of each plane can be compared without knowing
  // how a format lays out or subsamples its chroma.
  part.layers.front().pixels = test::exr_flat(ORANGE);
  const SequenceInfo sequence = frames({part});
  // A saturated colour is needed here, since grey has the same neutral chroma under any matrix and
  // would hide a wrong one.
  const Yuv expected8 = test::rec709_limited(display_of(ORANGE));
  for (const test::CodecCase& c : test::CODEC_CASES) {
    SCOPED_TRACE(c.codec);
    SequenceTranscodeSettings settings;
    settings.codec = c.codec;
    settings.container = c.container;
    const std::string movie = transcode(sequence, settings);
    EXPECT_EQ(test::stream_field(movie, "v", "pix_fmt"), c.pix_fmt);
    // Each extra bit doubles the code values. For 10 bits the scale is 4, so both the expected
    // 8-bit values and the tolerance of 2 grow fourfold.
    const double scale = std::ldexp(1.0, c.bits - 8);
    const test::MeanYuv got = test::mean_yuv(movie);
    EXPECT_NEAR(got.y, expected8.y * scale, 2.0 * scale);
    EXPECT_NEAR(got.u, expected8.cb * scale, 2.0 * scale);
    EXPECT_NEAR(got.v, expected8.cr * scale, 2.0 * scale);
    // All codecs share one sequence, so each movie is cleared away before the next is made.
    fs::remove(movie);
  }
}

TEST_F(ExrPictureTest, HalfTransparentGreyIsNotDarkenedByPremultiply) {
  ExrTestPart part = quadrant_part(Imf::ZIP_COMPRESSION, Imf::HALF);
  // The colour is already multiplied by its alpha. Multiplying again would give 0.045 and a luma
  // about 20 steps lower, while dividing by alpha would give 0.18 and a brighter picture; both
  // miss the tolerance of 2.
  part.layers.front().pixels = test::exr_flat({0.09f, 0.09f, 0.09f, 0.5f});
  SequenceTranscodeSettings settings;
  settings.premultiply = true;
  EXPECT_NEAR(test::mean_luma(transcode(frames({part}), settings)),
              test::rec709_limited(display_of({0.09f, 0.09f, 0.09f, 1.0f})).y, 2.0);
}

TEST_F(ExrPictureTest, AFrameThatCannotBeReadFailsTheJobByName) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    // Only the beginning is compared, so the reader's own reason may follow the frame number and
    // file name.
    const char* error;  // how the failure starts
  };
  const char* UNREADABLE = "Frame 1003 (shot.1003.exr) cannot be read: ";
  const Case cases[] = {
      {"truncated", [](const fs::path& f) { test::exr_truncate(f, 0.6); }, UNREADABLE},
      {"overwritten", [](const fs::path& f) { test::exr_overwrite(f, 0, 64); }, UNREADABLE},
      // Named from its size already, before any frame is decoded.
      {"empty", [](const fs::path& f) { test::exr_truncate(f, 0.0); },
       "Frame 1003 (shot.1003.exr) is empty (0 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExrTestPart part = quadrant_part(Imf::ZIP_COMPRESSION, Imf::HALF);
    // A gradient gives ZIP varied pixel data to store, where flat patches would shrink to very
    // little. All values stay below 1.
    part.layers.front().pixels = [](int x, int y) {
      return ExrColour{static_cast<float>(x) / WIDTH, static_cast<float>(y) / HEIGHT, 0.3f, 1.0f};
    };
    SequenceInfo sequence = frames({part});
    // A third frame, spoiled.
    const fs::path third = fs::path(sequence.directory) / "shot.1003.exr";
    test::write_exr(third, part);
    c.spoil(third);
    // The earlier result was made from two frames only. The folder is detected and probed again so
    // that the sequence includes frame 1003.
    sequence = *detect_sequence(sequence.directory);
    // This stands outside the try block: a spoiled frame must not stop the probe, and the error is
    // expected from the transcode alone.
    run_on_loop([&](asio::io_context& io) { return probe_sequence(io, sequence); });
    try {
      transcode(sequence);
      ADD_FAILURE() << "the transcode succeeded";
    } catch (const RuntimeFailure& e) {
      // Other exception types are not caught and fail the test, so the error must be a
      // RuntimeFailure as well as carry the right text.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
    }
    // After a failure the sequence folder may hold nothing but its frames, so a partly written
    // movie beside them counts as an error.
    for (const auto& entry : fs::directory_iterator(sequence.directory))
      EXPECT_EQ(entry.path().extension(), ".exr") << "left behind: " << entry.path();
    EXPECT_FALSE(working_folders_left());
  }
}

TEST_F(ExrPictureTest, LayersAreListedAndAnUnknownOneIsRefused) {
  ExrTestPart part = quadrant_part(Imf::ZIP_COMPRESSION, Imf::HALF);
  part.layers.push_back({"specular", test::EXR_RGB, quadrant_pixels({}), std::nullopt});
  const SequenceInfo sequence = frames({part});
  // Channels without a prefix are listed under the name "rgba", ahead of the named layer.
  EXPECT_EQ(sequence.to_dict()["layers"], Json::parse(R"(["rgba", "specular"])"));
  SequenceTranscodeSettings settings;
  // The name is the beginning of a real layer's name, so the test also shows that a partial match
  // is refused and that the beauty is not quietly used instead.
  settings.layer = "spec";
  EXPECT_THROW(transcode(sequence, settings), ExrLayerUnknown);
}

}  // namespace
}  // namespace vexmoor::sequence::exr_picture
