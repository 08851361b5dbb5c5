// EXR frames read with OpenEXR's library, on frames written by the test:
// every compression, channel type, scan lines and tiles in each line order
// decode to the values written; display and data windows crop and pad;
// luminance files become grey or colour; the beauty layer is found among
// parts and prefixes; damaged files fail with the library's message;
// NaN and infinities are tamed; primaries convert by published matrices;
// a 4K frame is read in strips; several frames decode at once.
#include "sequence/exr_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator statistics (sanitizer/allocator_interface.h,
// not installed with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "sequence/exr_test_frames.hpp"
#include "support/checks.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;
using test::exr_box;
using test::exr_flat;
using test::ExrColour;
using test::ExrTestLayer;
using test::ExrTestPart;

// A decoded frame, rows checked to arrive top to bottom, each once.
struct Picture {
  // Size of the display window as inspect_exr_frame reports it, not of the data window.
  int width = 0, height = 0;
  // Four floats per pixel, with rows appended in the order they arrive. at() finds a pixel by its
  // offset alone, so it is right only when every row has come once and from the top.
  std::vector<float> rgba;
  ExrColour at(int x, int y) const {
    // The cast makes the whole index size_t arithmetic, so a large picture cannot overflow int.
    const float* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

// Opens the file twice: once for the size, then to collect the rows. Row order is checked with
// EXPECT, so a wrong order is reported and the picture is still returned; failures of either call
// reach the caller as exceptions.
Picture decode(const fs::path& file, const ExrReadOptions& options = {}) {
  const ExrFrameInfo info = inspect_exr_frame(file);
  Picture picture{info.width, info.height, {}};
  int next = 0;
  read_exr_frame(file, options, [&](int y, const float* rgba) {
    EXPECT_EQ(y, next);
    // Resumes from the row that came, so one skipped row is reported once instead of at every row
    // after it.
    next = y + 1;
    picture.rgba.insert(picture.rgba.end(), rgba, rgba + static_cast<std::size_t>(info.width) * 4);
  });
  // Catches rows missing at the bottom, which the check inside the callback cannot see.
  EXPECT_EQ(next, info.height);
  return picture;
}

std::string colour_text(const ExrColour& c) {
  return fmt::format("({}, {}, {}, {})", c[0], c[1], c[2], c[3]);
}

// Expects every pixel of `picture` (or those `checked` selects) to lie
// within `tolerance(expected value)` of `expected(x, y)`; reports the first misses.
void expect_pixels(
    const Picture& picture, const std::function<ExrColour(int, int)>& expected,
    const std::function<double(float)>& tolerance,
    const std::function<bool(int, int)>& checked = [](int, int) { return true; }) {
  // Both loops stop at five misses; otherwise a wholly wrong picture would print a failure for
  // each of its pixels.
  int misses = 0;
  for (int y = 0; y < picture.height && misses < 5; ++y) {
    for (int x = 0; x < picture.width && misses < 5; ++x) {
      if (!checked(x, y)) continue;
      const ExrColour want = expected(x, y);
      const ExrColour got = picture.at(x, y);
      for (int c = 0; c < 4; ++c) {
        // Written as "within tolerance, go on" so that a NaN, for which the comparison is false,
        // counts as a miss.
        if (std::abs(double{got[c]} - want[c]) <= tolerance(want[c])) continue;
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << colour_text(got) << ", expected "
                      << colour_text(want);
        ++misses;
        // One report per pixel is enough, as the message already shows all four channels.
        break;
      }
    }
  }
}

// The comparison in expect_pixels is "less than or equal", so a tolerance of zero accepts equal
// values and nothing else.
double exact(float) {
  return 0.0;
}

// Indexed by the enum's own value, so the names must stay in the order of Imf::Compression, from
// NO_COMPRESSION at 0 to DWAB_COMPRESSION at 9. A further compression needs its name here before
// it is passed in.
const char* compression_name(Imf::Compression c) {
  static const char* const names[] = {"none",  "rle", "zips", "zip",  "piz",
                                      "pxr24", "b44", "b44a", "dwaa", "dwab"};
  return names[c];
}

const char* type_name(Imf::PixelType t) {
  return t == Imf::HALF ? "half" : t == Imf::FLOAT ? "float" : "uint";
}

constexpr Imf::Compression ALL_COMPRESSIONS[] = {
    Imf::NO_COMPRESSION,   Imf::RLE_COMPRESSION,   Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,
    Imf::PIZ_COMPRESSION,  Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION,  Imf::B44A_COMPRESSION,
    Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION};

// How a part is stored: without `tiles` it is written as scan lines, otherwise as tiles of that
// width and height. RANDOM_Y is an order OpenEXR has for tiled files only, so it is paired with
// tiles below.
struct Layout {
  const char* name;
  std::optional<std::pair<int, int>> tiles;
  Imf::LineOrder order;
};
const Layout LAYOUTS[] = {
    {"scan lines, increasing", std::nullopt, Imf::INCREASING_Y},
    {"scan lines, decreasing", std::nullopt, Imf::DECREASING_Y},
    {"tiles 32x32, increasing", std::make_pair(32, 32), Imf::INCREASING_Y},
    {"tiles 32x16, decreasing", std::make_pair(32, 16), Imf::DECREASING_Y},
    {"tiles 16x16, random", std::make_pair(16, 16), Imf::RANDOM_Y},
};

// ---------------------------------------------------------------- codecs

// Left of x = 48, flat 16x16 blocks (aligned with the 4x4 blocks of B44 and
// the 8x8 blocks of DWA); right of it, a different value at every pixel.
constexpr int FLAT_COLUMNS = 48;
// The integer divisions give the block number. Pixel (20, 40) lies in block (1, 2) and gets 0.02 +
// 0.3 + 0.1 = 0.42 red, 0.18 + 0.8 = 0.98 green, 0.65 blue and 0.40 alpha, as does every other
// pixel of that block. On the right, (50, 10) gets 0.01 + 0.0013 * 500 = 0.66 red and an alpha of
// (60 % 11) / 10 = 0.5.
ExrColour codec_pixel(int x, int y) {
  if (x < FLAT_COLUMNS) {
    const float bx = static_cast<float>(x / 16), by = static_cast<float>(y / 16);
    return {0.02f + 0.3f * bx + 0.05f * by, 0.18f + 0.4f * by, 0.9f - 0.25f * bx, 0.25f + 0.15f * bx};
  }
  return {0.01f + 0.0013f * static_cast<float>(x * y), 4.0f - 0.03f * x - 0.011f * y, 0.5f + 0.007f * (x - y),
          static_cast<float>((x + y) % 11) / 10.0f};
}

// Decides whether a codec test may demand equal values. PXR24 shortens floats only, so half and
// uint come back whole; DWA is treated as lossy for each type, and the compressions not named here
// keep every bit.
bool lossless(Imf::Compression c, Imf::PixelType t) {
  switch (c) {
    case Imf::PXR24_COMPRESSION:
      return t != Imf::FLOAT;
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
      return t != Imf::HALF;  // B44 compresses half channels only
    case Imf::DWAA_COMPRESSION:
    case Imf::DWAB_COMPRESSION:
      return false;
    default:
      return true;
  }
}

// PXR24 rounds a float to 24 bits, keeping 15 of its 23 mantissa bits: at
// most 2^-16 of the value, 2^-15 with rounding of the result to spare.
double pxr24_tolerance(float value) {
  // Purely relative: a value of 4.0 may be off by about 0.00012, and a stored zero must come back
  // as zero.
  return std::abs(value) * std::ldexp(1.0, -15);
}

// B44 and DWA keep of a flat block only its level: B44 exactly, DWA after
// a log-like quantisation and a colour transform round trip, a few half
// steps (measured up to 0.33 %). 1 % is far from the DWA fault of FFmpeg,
// which squared float channels (0.18 came out as 0.032).
double flat_block_tolerance(float value) {
  // The fixed 1e-3 leaves room near black, where one per cent of the value would be almost
  // nothing. For 0.18 the sum is 0.0028, while a squared 0.18 would be off by about 0.15.
  return 0.01 * std::abs(value) + 1e-3;
}

// Writes and reads one file for each mix of five layouts, two channel types and ten compressions,
// and then picks the strictest comparison that mix allows. Uint channels have a test of their own
// below.
TEST(ExrFramesCodecs, EveryCompressionTypeAndLayoutDecodesToTheValuesWritten) {
  vexmoor::testing::TempDir temp;
  for (const Layout& layout : LAYOUTS) {
    for (Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
      for (Imf::Compression compression : ALL_COMPRESSIONS) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", compression_name(compression), type_name(type), layout.name));
        ExrTestPart part;
        // Neither side is a multiple of 32: tiles of 32x32 leave a last column 16 wide and a last
        // row 8 high, and ZIP's blocks of 16 lines end with one of 8.
        part.display_window = exr_box(0, 0, 80, 72);  // partial tiles and line blocks at the edges
        part.compression = compression;
        part.pixel_type = type;
        part.tiles = layout.tiles;
        part.line_order = layout.order;
        part.layers = {ExrTestLayer{"", test::EXR_RGBA, codec_pixel, std::nullopt}};
        const fs::path file = temp.path() / "frame.exr";
        test::write_exr(file, part);

        const Picture picture = decode(file);
        ASSERT_EQ(picture.width, 80);
        ASSERT_EQ(picture.height, 72);
        // The expected value goes through the storage type first, because codec_pixel's numbers
        // are mostly not exact in half: 0.18 is stored as 0.18005371. Without this step the
        // lossless cases could not be compared with zero tolerance.
        auto stored = [&](int x, int y) {
          ExrColour c = codec_pixel(x, y);
          for (float& v : c) v = test::exr_stored(type, v);
          return c;
        };
        // Three strengths of check: equal values for lossless mixes, a relative bound at every
        // pixel for PXR24 floats, and a looser bound on the flat blocks for the rest.
        if (lossless(compression, type)) {
          expect_pixels(picture, stored, exact);
        } else if (compression == Imf::PXR24_COMPRESSION) {
          expect_pixels(picture, stored, pxr24_tolerance);
        } else {
          // Right of FLAT_COLUMNS the values change inside each block, where these codecs give no
          // simple error bound. Those pixels have to decode, but their values are not compared.
          expect_pixels(picture, stored, flat_block_tolerance, [](int x, int) { return x < FLAT_COLUMNS; });
        }
      }
    }
  }
}

// Uses one flat grey so that the codec's own loss stays small and a wrong transfer curve stands
// out: squared, 0.18 would be 0.0324, far outside the tolerance of 0.0028. Half channels run
// beside float ones because the fault concerned floats.
TEST(ExrFramesCodecs, DwaFloatGreyIsNotSquared) {
  vexmoor::testing::TempDir temp;
  for (Imf::Compression compression : {Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION}) {
    for (Imf::PixelType type : {Imf::FLOAT, Imf::HALF}) {
      SCOPED_TRACE(fmt::format("{}, {}", compression_name(compression), type_name(type)));
      ExrTestPart part;
      part.compression = compression;
      part.pixel_type = type;
      // No alpha channel is written here, yet an alpha of 1 is expected below: a colour layer
      // without A reads as opaque.
      part.layers = {ExrTestLayer{"", test::EXR_RGB, exr_flat({0.18f, 0.18f, 0.18f, 1.0f}), std::nullopt}};
      const fs::path file = temp.path() / "grey.exr";
      test::write_exr(file, part);
      expect_pixels(
          decode(file),
          [](int, int) {
            return ExrColour{0.18f, 0.18f, 0.18f, 1.0f};
          },
          flat_block_tolerance);
    }
  }
}

// Uint samples must arrive as plain numbers, not scaled to 0..1: a stored 37 reads as 37.0. The
// values are small whole numbers, which float holds exactly, and the three compressions are
// lossless, so no tolerance is needed.
TEST(ExrFramesCodecs, UintChannelsReadAsTheirNumbers) {
  vexmoor::testing::TempDir temp;
  for (Imf::Compression compression : {Imf::NO_COMPRESSION, Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION}) {
    SCOPED_TRACE(compression_name(compression));
    ExrTestPart part;
    part.compression = compression;
    part.pixel_type = Imf::UINT;
    auto numbers = [](int x, int y) {
      return ExrColour{static_cast<float>(x), static_cast<float>(y), static_cast<float>(x * y), 1.0f};
    };
    part.layers = {ExrTestLayer{"", test::EXR_RGBA, numbers, std::nullopt}};
    const fs::path file = temp.path() / "ids.exr";
    test::write_exr(file, part);
    EXPECT_EQ(inspect_exr_frame(file).pixel_type, "uint");
    expect_pixels(decode(file), numbers, exact);
  }
}

// --------------------------------------------------------------- windows

// A different value at every absolute position: a shifted or flipped read shows.
ExrColour position_pixel(int x, int y) {
  // Takes coordinates in the file's own space, not in the picture. Position (100, 50) gives red
  // 1.0 and green 0.5, and positions left of or above the origin give negative values. Blue and
  // alpha are never zero, so data cannot be mistaken for the empty area.
  return {0.01f * static_cast<float>(x), 0.01f * static_cast<float>(y), 0.5f, 0.75f};
}

// Runs each pair of windows through three kinds of storage, since scan lines, reversed lines and
// tiles are cropped and padded along different block edges.
TEST(ExrFramesWindows, TheDisplayWindowIsThePictureDataOutsideIsCroppedAreaWithoutDataIsBlack) {
  struct Case {
    const char* name;
    Imath::Box2i display;
    Imath::Box2i data;
  };
  const Case cases[] = {
      {"data is the display", exr_box(0, 0, 64, 48), exr_box(0, 0, 64, 48)},
      {"data inside the display", exr_box(0, 0, 64, 48), exr_box(10, 5, 20, 30)},
      {"overscan data", exr_box(0, 0, 64, 48), exr_box(-8, -6, 80, 60)},
      {"display away from the origin", exr_box(100, 50, 64, 48), exr_box(100, 50, 64, 48)},
      {"negative, partly overlapping", exr_box(-32, -16, 64, 48), exr_box(-40, -4, 50, 70)},
      {"no overlap", exr_box(0, 0, 32, 24), exr_box(100, 100, 16, 16)},
      {"tall, several strips", exr_box(0, 0, 40, 150), exr_box(0, 3, 40, 140)},
  };
  struct Storage {
    const char* name;
    Imf::Compression compression;
    std::optional<std::pair<int, int>> tiles;
    Imf::LineOrder order;
  };
  const Storage storages[] = {
      {"zip scan lines", Imf::ZIP_COMPRESSION, std::nullopt, Imf::INCREASING_Y},
      {"uncompressed scan lines, decreasing", Imf::NO_COMPRESSION, std::nullopt, Imf::DECREASING_Y},
      {"piz tiles 16x16", Imf::PIZ_COMPRESSION, std::make_pair(16, 16), Imf::INCREASING_Y},
  };
  vexmoor::testing::TempDir temp;
  for (const Storage& storage : storages) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, storage.name));
      ExrTestPart part;
      part.display_window = c.display;
      part.data_window = c.data;
      part.compression = storage.compression;
      part.tiles = storage.tiles;
      part.line_order = storage.order;
      part.layers = {ExrTestLayer{"", test::EXR_RGBA, position_pixel, std::nullopt}};
      const fs::path file = temp.path() / "window.exr";
      test::write_exr(file, part);

      const Picture picture = decode(file);
      // OpenEXR windows include their last pixel, hence the + 1: a window from 0 to 63 is 64 wide.
      EXPECT_EQ(picture.width, c.display.max.x - c.display.min.x + 1);
      EXPECT_EQ(picture.height, c.display.max.y - c.display.min.y + 1);
      expect_pixels(
          picture,
          [&](int x, int y) {
            // Picture coordinates start at 0, so the display window's corner is added to get back
            // to the position the writer used.
            const Imath::V2i at(c.display.min.x + x, c.display.min.y + y);
            // Outside the data window alpha is 0 as well. This differs from a missing A channel
            // inside the data, which reads as 1.
            if (!c.data.intersects(at)) return ExrColour{0, 0, 0, 0};
            ExrColour colour = position_pixel(at.x, at.y);
            // The part keeps its default pixel type, and the expected values are rounded through
            // half to match what it stores; the comparison below is exact.
            for (float& v : colour) v = test::exr_stored(Imf::HALF, v);
            return colour;
          },
          exact);
    }
  }
}

// ------------------------------------------------------------- luminance

// The luminance of Rec.709 primaries (ITU-R BT.709, item 3.2).
float rec709_luminance(const ExrColour& c) {
  // The weights add up to 1, so a grey keeps its level. The left colour of the test below gives
  // 0.1063 + 0.1430 + 0.0072 = 0.2566, the right one 0.3545.
  return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

// Crosses four channel sets with five places a luminance layer can sit in. Files with only Y must
// give three equal channels, files with chroma the colours written, and alpha must be 1 where the
// file has none.
TEST(ExrFramesLuminance, LuminanceFilesBecomeGreyOrColourThroughTheRgbaInterface) {
  // Two colours side by side, meeting at x = 64: chroma is subsampled and
  // rebuilt with a 27-tap filter, so colour is checked 16 pixels from there.
  // The data window overscans the display window, off the origin.
  const ExrColour left{0.5f, 0.2f, 0.1f, 0.6f};
  const ExrColour right{0.05f, 0.4f, 0.8f, 0.3f};
  const Imath::Box2i display = exr_box(0, 0, 128, 64);
  const Imath::Box2i data = exr_box(-16, -8, 160, 80);
  // The patches use absolute positions and together cover the whole data window, overscan
  // included, so the chroma filter never meets an unset pixel at the display's edge.
  const auto pixels = test::exr_patches({{exr_box(-16, -8, 80, 80), left}, {exr_box(64, -8, 96, 80), right}});
  // A 27-tap filter reaches 13 pixels to each side, so columns 48..79, within 16 pixels of the
  // meeting line, are left out of the comparison.
  auto away_from_boundary = [](int x, int) { return x < 48 || x >= 80; };

  struct Case {
    const char* name;
    std::vector<std::string> channels;
    bool colour, alpha;
  };
  const Case cases[] = {
      {"Y", test::EXR_Y, false, false},
      {"YA", test::EXR_YA, false, true},
      {"Y, RY, BY", test::EXR_YC, true, false},
      {"Y, RY, BY, A", test::EXR_YCA, true, true},
  };
  struct Place {
    const char* name;
    std::string prefix;
    int parts;  // the layer is in the last one; the others hold depth
    // Whether luminance with chroma can be decoded from this place. Plain Y and YA must be
    // readable from all of them.
    bool colour_readable;
    // The name the layer must be listed under: "rgba" without a prefix in a single part, else its
    // prefix, or the part's name when there are several parts.
    std::string layer;
    std::optional<std::pair<int, int>> tiles;
  };
  const Place places[] = {
      {"one part", "", 1, true, "rgba", std::nullopt},
      {"one part, tiles", "", 1, true, "rgba", std::make_pair(32, 32)},
      {"one part, prefixed", "lum", 1, true, "lum", std::nullopt},
      {"first of two parts", "", 0, true, "grey", std::nullopt},  // 0: the layer's part comes first
      {"second of two parts", "", 2, false, "grey", std::nullopt},
  };
  vexmoor::testing::TempDir temp;
  for (const Place& place : places) {
    for (const Case& c : cases) {
      if (c.colour && place.tiles) continue;  // tiles cannot hold subsampled channels
      for (Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", c.name, type_name(type), place.name));
        ExrTestPart luminance;
        luminance.name = "grey";
        luminance.display_window = display;
        luminance.data_window = data;
        luminance.tiles = place.tiles;
        luminance.pixel_type = type;
        luminance.layers = {ExrTestLayer{place.prefix, c.channels, pixels, std::nullopt}};
        // Copied so that both parts share windows, tiles and pixel type; only the name and the
        // layers are replaced. A part with just Z must not show up among the listed layers.
        ExrTestPart depth = luminance;
        depth.name = "depth";
        depth.layers = {ExrTestLayer{"", {"Z"}, exr_flat({7.0f, 0, 0, 1}), std::nullopt}};
        std::vector<ExrTestPart> parts{luminance};
        if (place.parts == 0) parts = {luminance, depth};
        if (place.parts == 2) parts = {depth, luminance};
        const fs::path file = temp.path() / "luminance.exr";
        test::write_exr(file, parts);

        const ExrFrameInfo info = inspect_exr_frame(file);
        EXPECT_EQ(info.layers, std::vector<std::string>{place.layer});
        EXPECT_TRUE(info.luminance);
        EXPECT_EQ(info.alpha, c.alpha);
        // inspect_exr_frame has already accepted this file and listed its layer, so the refusal is
        // a matter of reading the pixels. It has to be an ExrReadFailure rather than a grey
        // picture without its colour.
        if (c.colour && !place.colour_readable) {
          EXPECT_THROW(decode(file), ExrReadFailure);
          continue;
        }
        const Picture picture = decode(file);
        auto expected = [&](int x, int) {
          // The display window starts at x = 0, so picture columns and file positions agree and
          // the colours meet at 64 in both.
          const ExrColour& written = x < 64 ? left : right;
          const float alpha = c.alpha ? written[3] : 1.0f;
          if (c.colour) return ExrColour{written[0], written[1], written[2], alpha};
          const float y = rec709_luminance(written);
          return ExrColour{y, y, y, alpha};
        };
        // Y and chroma pass through half inside the RGBA interface; rebuilding
        // G from Y, R and B adds their errors: 0.5 % covers both.
        expect_pixels(
            picture, expected, [](float v) { return 0.005 * std::abs(v) + 1e-4; }, away_from_boundary);
      }
    }
  }
}

// ---------------------------------------------------------------- layers

struct LayerSpec {
  // Put before the channel names, as in "diffuse.R"; when empty the channels stand unprefixed.
  std::string prefix;
  ExrColour colour;
  std::vector<std::string> channels = test::EXR_RGBA;
};
struct PartSpec {
  std::string name;
  std::vector<LayerSpec> layers;
};

// Any two of these colours differ by far more than the test's tolerance in some channel, so
// reading a neighbouring layer by mistake shows.
const ExrColour RED{0.8f, 0.1f, 0.1f, 1}, GREEN{0.1f, 0.7f, 0.1f, 1}, BLUE{0.1f, 0.1f, 0.9f, 1};
const ExrColour GREY{0.3f, 0.3f, 0.3f, 1}, WHITE{1, 1, 1, 1};
const ExrColour DEPTH{9.0f, 0, 0, 1};

void write_layered(const fs::path& file, const std::vector<PartSpec>& specs) {
  std::vector<ExrTestPart> parts;
  for (const PartSpec& spec : specs) {
    ExrTestPart part;
    part.name = spec.name;
    // Drops whatever a new part starts with, so the file holds the listed layers and no other.
    part.layers.clear();
    for (const LayerSpec& layer : spec.layers)
      part.layers.push_back(ExrTestLayer{layer.prefix, layer.channels, exr_flat(layer.colour), std::nullopt});
    parts.push_back(std::move(part));
  }
  test::write_exr(file, parts);
}

// Checks the listing and the reading against each other: the names must come in the given order,
// reading without a name must give the first of them, and each name handed back must select its
// own channels.
TEST(ExrFramesLayers, TheBeautyComesFirstAndEveryListedLayerReadsItsOwnChannels) {
  struct Case {
    const char* name;
    std::vector<PartSpec> parts;
    std::vector<std::pair<std::string, ExrColour>> layers;  // listed order, with each layer's colour
  };
  const std::vector<std::string> Z{"Z"};
  // In a single part, unprefixed channels are listed as "rgba" and others by their prefix. With
  // several parts the part's name comes first: prefix "diffuse" in part "aovs" becomes
  // "aovs.diffuse". The beauty is moved to the front and the others follow. In the last case both
  // "a" with prefix "b" and the part "a.b" yield "a.b"; the first keeps the name, the second is
  // dropped, and "z" is then the first unprefixed layer left.
  const Case cases[] = {
      {"unprefixed channels", {{"", {{"", RED}}}}, {{"rgba", RED}}},
      {"one part: its name is not used",
       {{"comp", {{"", RED}, {"diffuse", GREEN}}}},
       {{"rgba", RED}, {"diffuse", GREEN}}},
      {"unprefixed and prefixed",
       {{"", {{"", RED}, {"diffuse", GREEN}, {"spec", BLUE}}}},
       {{"rgba", RED}, {"diffuse", GREEN}, {"spec", BLUE}}},
      {"prefixed only, one named beauty",
       {{"", {{"albedo", GREEN}, {"beauty", RED}}}},
       {{"beauty", RED}, {"albedo", GREEN}}},
      {"prefixed only, none named",
       {{"", {{"diffuse", GREEN}, {"spec", BLUE}}}},
       {{"diffuse", GREEN}, {"spec", BLUE}}},
      {"depth part first, then beauty",
       {{"depth", {{"", DEPTH, Z}}}, {"beauty", {{"", RED}}}},
       {{"beauty", RED}}},
      {"diffuse part first, then rgba",
       {{"diffuse", {{"", GREEN}}}, {"rgba", {{"", RED}}}},
       {{"rgba", RED}, {"diffuse", GREEN}}},
      {"beauty named in any case",
       {{"diffuse", {{"", GREEN}}}, {"Main", {{"", RED}}}},
       {{"Main", RED}, {"diffuse", GREEN}}},
      {"no part named: the first unprefixed",
       {{"aovs", {{"diffuse", GREEN}}}, {"comp", {{"", RED}}}},
       {{"comp", RED}, {"aovs.diffuse", GREEN}}},
      {"prefixed beauty in a part",
       {{"depth", {{"", DEPTH, Z}}}, {"render", {{"beauty", RED}, {"spec", BLUE}}}},
       {{"render.beauty", RED}, {"render.spec", BLUE}}},
      {"colour before luminance",
       {{"grey", {{"", GREY, test::EXR_Y}}}, {"comp", {{"", RED}}}},
       {{"comp", RED}, {"grey", GREY}}},
      {"same name twice: the first wins",
       {{"a", {{"b", GREEN}}}, {"a.b", {{"", BLUE}}}, {"z", {{"", WHITE}}}},
       {{"z", WHITE}, {"a.b", GREEN}}},
  };
  vexmoor::testing::TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = temp.path() / "layers.exr";
    write_layered(file, c.parts);
    std::vector<std::string> names;
    for (const auto& layer : c.layers) names.push_back(layer.first);
    EXPECT_EQ(inspect_exr_frame(file).layers, names);

    // Rounding to half changes a value by at most 2^-11 of itself, about 0.0005, so 0.001 covers
    // it.
    auto expect_colour = [&](const ExrReadOptions& options, const ExrColour& colour) {
      expect_pixels(
          decode(file, options), [&](int, int) { return colour; },
          [](float v) { return 0.001 * std::abs(v); });  // half storage
    };
    expect_colour({}, c.layers.front().second);
    for (const auto& [name, colour] : c.layers) {
      SCOPED_TRACE(name);
      expect_colour(ExrReadOptions{name, false}, colour);
    }
  }
}

// The failure must come before any row is handed out, which the callback checks. OpenEXR keeps a
// part's channels sorted by name, so "depth" is listed before "diffuse" although it was written
// after it; being luminance does not move it back.
TEST(ExrFramesLayers, AnUnknownLayerNamesTheValidOnes) {
  vexmoor::testing::TempDir temp;
  const fs::path file = temp.path() / "layers.exr";
  write_layered(file, {{"", {{"", RED}, {"diffuse", GREEN}, {"depth", GREY, test::EXR_Y}}}});
  try {
    read_exr_frame(file, ExrReadOptions{"spec", false},
                   [](int, const float*) { FAIL() << "a row was read"; });
    ADD_FAILURE() << "no failure";
  } catch (const ExrLayerUnknown& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown layer 'spec' (valid: rgba, depth, diffuse)");
    EXPECT_EQ(e.layer, "spec");
  }
}

TEST(ExrFramesLayers, AFileWithoutColourOrLuminanceChannelsIsRefused) {
  vexmoor::testing::TempDir temp;
  const fs::path file = temp.path() / "depth.exr";
  // "Y2" begins like a luminance channel but is not one, so channel names have to match as a
  // whole. "Z" and "X" do not count as colour either.
  write_layered(file, {{"", {{"", DEPTH, {"Z"}}, {"normal", RED, {"X", "Y2", "Z"}}}}});
  // Both entry points must refuse the file with the same words, so a caller who skips the
  // inspection gets the same explanation.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { inspect_exr_frame(file); },
           [&] { read_exr_frame(file, {}, [](int, const float*) {}); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const ExrReadFailure& e) {
      EXPECT_EQ(std::string(e.what()), "No R, G, B or Y channels");
    }
  }
}

// ---------------------------------------------------------------- damage

// A hash of the position: compression cannot shrink the file much, so every
// part of it is pixel data.
ExrColour noise_pixel(int x, int y) {
  // The arithmetic is unsigned, so the products wrap modulo 2^32 by definition and the pattern is
  // the same on every platform. Red, green and blue each take one byte of the result, divided by
  // 255.
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return {static_cast<float>(h & 0xff) / 255.0f, static_cast<float>((h >> 8) & 0xff) / 255.0f,
          static_cast<float>((h >> 16) & 0xff) / 255.0f, 1.0f};
}

// Applies each damage to each kind of storage. The rows handed out before the failure are ignored;
// what counts is that the read ends in an exception and does not finish with gaps filled in.
TEST(ExrFramesDamage, DamagedFramesFailWithTheLibrarysMessageNotWithBlackRows) {
  struct Kind {
    const char* name;
    Imf::Compression compression;
    std::optional<std::pair<int, int>> tiles;
    std::vector<std::string> channels;
  };
  const Kind kinds[] = {
      {"uncompressed scan lines", Imf::NO_COMPRESSION, std::nullopt, test::EXR_RGBA},
      {"zip scan lines", Imf::ZIP_COMPRESSION, std::nullopt, test::EXR_RGBA},
      {"piz scan lines", Imf::PIZ_COMPRESSION, std::nullopt, test::EXR_RGBA},
      {"dwaa scan lines", Imf::DWAA_COMPRESSION, std::nullopt, test::EXR_RGB},
      {"uncompressed tiles", Imf::NO_COMPRESSION, std::make_pair(32, 32), test::EXR_RGBA},
      {"zip tiles", Imf::ZIP_COMPRESSION, std::make_pair(32, 32), test::EXR_RGBA},
      {"luminance-chroma", Imf::ZIP_COMPRESSION, std::nullopt, test::EXR_YC},
  };
  // `apply` changes the finished file on disk, while `written` below 1 makes the writer itself
  // stop after that share of the picture. The second leaves a file whose writing was never
  // completed, which cutting bytes off does not reproduce.
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
    double written = 1.0;
  };
  // The overwritten quarter runs from 3/8 to 5/8 of the file: in one of 8000 bytes, from 3000 up
  // to 5000. It is wide enough to cross from one block of pixels to the next. The header damage
  // starts at byte 8, after the magic number and version field, so the file still looks like an
  // EXR when it is opened.
  const Damage damages[] = {
      {"truncated to half", [](const fs::path& f) { test::exr_truncate(f, 0.5); }},
      {"last bytes missing", [](const fs::path& f) { test::exr_truncate(f, 0.99); }},
      {"a quarter overwritten in the middle",
       [](const fs::path& f) { test::exr_overwrite(f, fs::file_size(f) * 3 / 8, fs::file_size(f) / 4); }},
      {"header overwritten", [](const fs::path& f) { test::exr_overwrite(f, 8, 48); }},
      {"empty", [](const fs::path& f) { fs::resize_file(f, 0); }},
      {"writer stopped half way", [](const fs::path&) {}, 0.5},
  };
  vexmoor::testing::TempDir temp;
  for (const Kind& kind : kinds) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(fmt::format("{}, {}", kind.name, damage.name));
      ExrTestPart part;
      part.display_window = exr_box(0, 0, 160, 120);
      part.compression = kind.compression;
      part.tiles = kind.tiles;
      part.written = damage.written;
      part.layers = {ExrTestLayer{"", kind.channels, noise_pixel, std::nullopt}};
      const fs::path file = temp.path() / "shot.1003.exr";
      test::write_exr(file, part);
      damage.apply(file);
      // Either call may be the one that throws: a spoilt header can stop the inspection, while
      // damaged pixels may only be met when the rows are read.
      try {
        inspect_exr_frame(file);
        read_exr_frame(file, {}, [](int, const float*) {});
        ADD_FAILURE() << "the frame was read";
      } catch (const ExrReadFailure& e) {
        const std::string message = e.what();
        EXPECT_FALSE(message.empty());
        // The text must carry the reason alone, without the file's name or the library's "image
        // file" wording around it.
        EXPECT_EQ(message.find("shot.1003"), std::string::npos) << message;
        EXPECT_EQ(message.find("image file"), std::string::npos) << message;
      }
    }
  }
}

// Only the display window is huge; the data is 16x8 and easy to read. The limit must therefore be
// applied to the picture size, which sets the length of each row: 40000 pixels of four floats are
// 640000 bytes.
TEST(ExrFramesDamage, AnImpossiblyLargeWindowIsRefused) {
  vexmoor::testing::TempDir temp;
  const fs::path file = temp.path() / "wide.exr";
  ExrTestPart part;
  part.display_window = exr_box(0, 0, 40000, 8);
  part.data_window = exr_box(0, 0, 16, 8);
  test::write_exr(file, part);
  const std::string message = "The display window is too large: 40000x8";
  vexmoor::testing::expect_failure<ExrReadFailure>([&] { inspect_exr_frame(file); }, message);
  vexmoor::testing::expect_failure<ExrReadFailure>(
      [&] { read_exr_frame(file, {}, [](int, const float*) {}); }, message);
}

// A file that cannot be opened gives the same exception type as a damaged one, so callers need a
// single handler for both.
TEST(ExrFramesDamage, AMissingFileIsAReadFailure) {
  vexmoor::testing::TempDir temp;
  EXPECT_THROW(inspect_exr_frame(temp.path() / "absent.exr"), ExrReadFailure);
  EXPECT_THROW(read_exr_frame(temp.path() / "absent.exr", {}, [](int, const float*) {}), ExrReadFailure);
}

// ---------------------------------------------------------------- values

TEST(ExrFramesValues, NanBecomesZeroAndInfinitiesClampToTheLargestHalf) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    ExrColour written;
    // Two results per case, because storing as half changes large numbers before the reader ever
    // sees them.
    ExrColour read_from_float, read_from_half;
  };
  // Only true infinities are clamped. 1e30 fits in a float and comes back unchanged from a float
  // file, but becomes infinity when stored as half and is then read as 65504. NaN turns to 0 in
  // alpha too, and the finite channels beside it keep their values.
  const Case cases[] = {
      {{nan, 0.5f, nan, nan}, {0, 0.5f, 0, 0}, {0, 0.5f, 0, 0}},
      {{inf, -inf, 2.0f, inf}, {65504, -65504, 2.0f, 65504}, {65504, -65504, 2.0f, 65504}},
      // Too large for half: the half file holds infinity.
      {{1e30f, -1e30f, -0.25f, 1}, {1e30f, -1e30f, -0.25f, 1}, {65504, -65504, -0.25f, 1}},
  };
  vexmoor::testing::TempDir temp;
  for (Imf::PixelType type : {Imf::FLOAT, Imf::HALF}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", colour_text(c.written), type_name(type)));
      ExrTestPart part;
      part.pixel_type = type;
      part.layers = {ExrTestLayer{"", test::EXR_RGBA, exr_flat(c.written), std::nullopt}};
      const fs::path file = temp.path() / "values.exr";
      test::write_exr(file, part);
      const ExrColour expected = type == Imf::FLOAT ? c.read_from_float : c.read_from_half;
      // No tolerance is needed: 0.5, 2, -0.25 and 65504 are all exact in half as well as in float.
      expect_pixels(
          decode(file), [&](int, int) { return expected; }, exact);
    }
  }
}

// ------------------------------------------------------- chromaticities

const Chromaticities REC709{0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};
// ACES primaries and white (SMPTE ST 2065-1; ACEScg: Academy S-2014-004).
const Chromaticities ACES_AP0{0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.0770f, 0.32168f, 0.33767f};
// Both ACES sets have a white point other than Rec.709's, so their matrices include an adaptation
// of white. P3 below shares Rec.709's white and needs none.
const Chromaticities ACES_AP1{0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f};
// Display P3 (SMPTE EG 432-1, D65 white).
const Chromaticities P3_D65{0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.3127f, 0.3290f};

// Published matrices, row-major:
// ACES2065-1 to linear Rec.709, Bradford: the "Linear Rec.709 (sRGB)" colour
// space of OpenColorIO's ACES CG config (cg-config-v1.0.0_aces-v1.3_ocio-v2.1).
constexpr std::array<double, 9> AP0_TO_REC709{2.52168618674388,    -1.13413098823972,  -0.387555198504164,
                                              -0.276479914229922,  1.37271908766826,   -0.096239173438334,
                                              -0.0153780649660342, -0.152975335867399, 1.16835340083343};
// ACEScg to linear Rec.709, Bradford, as the same config's processor gives
// it (MaterialX's generated mx_acescg_to_lin_rec709).
constexpr std::array<double, 9> AP1_TO_REC709{
    1.7050509926579815,    -0.62179212065700562, -0.0832588720009797,
    -0.1302564175070435,   1.1408047365754048,   -0.010548319068357653,
    -0.024003356804618042, -0.1289689760649709,  1.1529723328695858};
// Linear Display P3 to linear sRGB (same white): CSS Color Module Level 4's
// sample conversion code.
constexpr std::array<double, 9> P3_TO_REC709{1.2249401762805598,    -0.22494017628055996, 0.0,
                                             -0.04205695470968816,  1.0420569547096882,   0.0,
                                             -0.019637554590334432, -0.07863604555063188, 1.0982736001409663};

// Each row of a matrix gives one output channel and sums to 1, so white stays white: for ACEScg's
// red, 1.70505 - 0.62179 - 0.08326 = 1.
TEST(ExrFramesChromaticities, MatricesToRec709MatchPublishedOnes) {
  struct Case {
    const char* name;
    Chromaticities from;
    std::array<double, 9> expected;
  };
  // The last case is off by 0.00005 in three coordinates, as rounded header values may be. It must
  // count as Rec.709 and give the identity, not a matrix that nudges every pixel.
  const Case cases[] = {
      {"ACES AP0", ACES_AP0, AP0_TO_REC709},
      {"ACES AP1", ACES_AP1, AP1_TO_REC709},
      {"P3 D65", P3_D65, P3_TO_REC709},
      {"Rec.709", REC709, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"Rec.709 within 1e-4",
       {0.64005f, 0.32995f, 0.30f, 0.60f, 0.15f, 0.06f, 0.31275f, 0.3290f},
       {1, 0, 0, 0, 1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<double, 9> m = rec709_from(c.from);
    // The library's matrices are single precision (measured within 4e-7);
    // the published ones are to 15 digits. Another adaptation (CAT02, or
    // none) moves elements by 1e-3 and more.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], c.expected[i], 1e-6) << "element " << i;
  }
  // The identity is exact, so Rec.709 frames pass through unchanged.
  EXPECT_EQ(rec709_from(REC709), (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

// Conversion takes both a request and a chromaticities attribute that differs from Rec.709. In the
// other cases the pixels must come back as written.
TEST(ExrFramesChromaticities, FramesConvertToRec709PrimariesWhenAsked) {
  const ExrColour colour{0.5f, 0.25f, 0.125f, 0.75f};  // exact in half
  // Applies the published matrix to the colour and leaves alpha alone. For ACEScg the red becomes
  // 1.70505 * 0.5 - 0.62179 * 0.25 - 0.08326 * 0.125 = 0.68667.
  auto times = [&](const std::array<double, 9>& m) {
    return ExrColour{static_cast<float>(m[0] * colour[0] + m[1] * colour[1] + m[2] * colour[2]),
                     static_cast<float>(m[3] * colour[0] + m[4] * colour[1] + m[5] * colour[2]),
                     static_cast<float>(m[6] * colour[0] + m[7] * colour[1] + m[8] * colour[2]), colour[3]};
  };
  struct Case {
    const char* name;
    std::optional<Chromaticities> tagged;
    bool convert;
    ExrColour expected;
  };
  const Case cases[] = {
      {"AP0, converted", ACES_AP0, true, times(AP0_TO_REC709)},
      {"AP1, converted", ACES_AP1, true, times(AP1_TO_REC709)},
      {"AP0, not asked", ACES_AP0, false, colour},
      {"Rec.709, asked", REC709, true, colour},
      {"no attribute, asked", std::nullopt, true, colour},
  };
  vexmoor::testing::TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExrTestPart part;
    part.layers = {ExrTestLayer{"", test::EXR_RGBA, exr_flat(colour), std::nullopt}};
    // Left unset, the file carries no attribute at all, which is a different case from one that
    // states Rec.709.
    if (c.tagged) {
      const Chromaticities& t = *c.tagged;
      part.chromaticities = Imf::Chromaticities({t.red_x, t.red_y}, {t.green_x, t.green_y},
                                                {t.blue_x, t.blue_y}, {t.white_x, t.white_y});
    }
    const fs::path file = temp.path() / "tagged.exr";
    test::write_exr(file, part);
    const ExrFrameInfo info = inspect_exr_frame(file);
    // ASSERT, because the next check dereferences the optional.
    ASSERT_EQ(info.chromaticities.has_value(), c.tagged.has_value());
    if (c.tagged) {
      EXPECT_FLOAT_EQ(info.chromaticities->white_x, c.tagged->white_x);
    }
    expect_pixels(
        decode(file, ExrReadOptions{"", c.convert}), [&](int, int) { return c.expected; },
        [](float) { return 2e-6; });
  }
}

// ------------------------------------------------- memory and threads

std::int64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer replaces malloc, so glibc's own counters would not see these allocations.
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  // glibc counts blocks it maps separately in hblkhd, not in uordblks. Large pixel buffers are
  // usually mapped, so the sum is needed.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

TEST(ExrFramesMemory, A4kFrameIsReadInStripsNotAsAWholeFrame) {
  // A whole 4096x2160 frame as float RGBA is 135 MiB.
  constexpr std::int64_t LIMIT = 64 << 20;
  struct Case {
    const char* name;
    Imf::Compression compression;
    std::optional<std::pair<int, int>> tiles;
  };
  // Chosen for their tall blocks: 256 lines of 4096 float RGBA pixels take 16 MiB and a row of
  // 128-pixel tiles 8 MiB. That leaves room under the limit for the library's own buffers, but not
  // for a whole frame.
  const Case cases[] = {
      {"dwab scan lines (blocks of 256 lines)", Imf::DWAB_COMPRESSION, std::nullopt},
      {"zip tiles 128x128", Imf::ZIP_COMPRESSION, std::make_pair(128, 128)},
  };
  vexmoor::testing::TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExrTestPart part;
    part.display_window = exr_box(0, 0, 4096, 2160);
    part.compression = c.compression;
    part.tiles = c.tiles;
    part.layers = {ExrTestLayer{"", test::EXR_RGBA, codec_pixel, std::nullopt}};
    const fs::path file = temp.path() / "4k.exr";
    test::write_exr(file, part);

    // Taken after the file is written, so memory still held from writing is not charged to the
    // reader.
    const std::int64_t before = heap_in_use();
    std::int64_t peak = 0;
    int rows = 0;
    // The heap is sampled at every row handed out, and the callback allocates nothing itself, so
    // the peak is what the reader holds at those moments.
    read_exr_frame(file, {}, [&](int, const float*) {
      peak = std::max(peak, heap_in_use() - before);
      ++rows;
    });
    // Without this check a reader that never called back would leave the peak at 0 and pass the
    // limit below.
    EXPECT_EQ(rows, 2160);
    EXPECT_LT(peak, LIMIT) << peak / (1 << 20) << " MiB held while rows were handed out";
  }
}

// Each thread reads its own file several times, with a different compression per file, so that
// shared state in the reader or the library would show as wrong values or failures.
TEST(ExrFramesThreads, DifferentFramesDecodeAtOnceOnDifferentThreads) {
  const Imf::Compression compressions[] = {Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION, Imf::DWAA_COMPRESSION,
                                           Imf::B44_COMPRESSION};
  vexmoor::testing::TempDir temp;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < std::size(compressions); ++i) {
    ExrTestPart part;
    part.display_window = exr_box(0, 0, 256, 128);
    part.compression = compressions[i];
    // The files get the levels 0.1, 0.2, 0.3 and 0.4, far enough apart that a row from another
    // thread's frame fails the one per cent check.
    const float level = 0.1f * static_cast<float>(i + 1);
    part.layers = {ExrTestLayer{"", test::EXR_RGBA, exr_flat({level, level, level, 1}), std::nullopt}};
    files.push_back(temp.path() / fmt::format("frame.{}.exr", i));
    test::write_exr(files.back(), part);
  }
  // One slot per thread, all created before the first thread starts. No two threads touch the same
  // string and the vector never grows, so no lock is needed.
  std::vector<std::string> problems(files.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // `i` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      const float level = test::exr_stored(Imf::HALF, 0.1f * static_cast<float>(i + 1));
      try {
        // The rounds make it likelier that the decodes overlap, even if the threads start one
        // after another.
        for (int round = 0; round < 5; ++round) {
          read_exr_frame(files[i], {}, [&](int y, const float* rgba) {
            for (int x = 0; x < 256; ++x) {
              // Keeps the first problem only; later pixels would repeat it. Red alone is compared,
              // as the frame is a flat grey.
              if (std::abs(rgba[x * 4] - level) > 0.01 * level && problems[i].empty())
                problems[i] = fmt::format("row {}: {} instead of {}", y, rgba[x * 4], level);
            }
          });
        }
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole program, so it is turned
        // into text and reported after the join.
        problems[i] = e.what();
      }
    });
  }
  // All threads must be finished before their results are read, and a std::thread destroyed while
  // still joinable would terminate the program.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(problems[i], "") << files[i];
}

}  // namespace
}  // namespace vexmoor::sequence
