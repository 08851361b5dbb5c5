// EXR frames under Windows: the statically linked OpenEXR (zlib for ZIP, its
// own codecs for PIZ and RLE) reads back exactly what it wrote, also from
// folders and files whose names need wide paths.
#include <gtest/gtest.h>

#include <OpenEXR/ImfArray.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfStdIO.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "sequence/exr_frames.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;

constexpr int WIDTH = 8;
constexpr int HEIGHT = 4;

// Every value is exact in half: red counts columns, green rows.
Imf::Rgba expected_pixel(int x, int y) {
  return Imf::Rgba(0.125f * static_cast<float>(x), 0.25f * static_cast<float>(y), 0.5f, 1.0f);
}

// Written through a stream opened from the path, so the writing does not
// depend on the library's own handling of file names.
void write_frame(const fs::path& file, Imf::Compression compression) {
  Imf::Array2D<Imf::Rgba> pixels(HEIGHT, WIDTH);
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) pixels[y][x] = expected_pixel(x, y);
  }
  std::ofstream stream(file, std::ios::binary);
  ASSERT_TRUE(stream) << file;
  Imf::StdOFStream out(stream, "frame");
  Imf::Header header(WIDTH, HEIGHT);
  header.compression() = compression;
  Imf::RgbaOutputFile exr(out, header, Imf::WRITE_RGBA);
  exr.setFrameBuffer(&pixels[0][0], 1, WIDTH);
  exr.writePixels(HEIGHT);
}

struct Case {
  const char* folder;  // UTF-8
  const char* file;    // UTF-8
  Imf::Compression compression;
};

fs::path utf8_path(const char* text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text)));
}

TEST(WindowsExrFramesTest, FramesWrittenByTheLibraryReadBackExactly) {
  const std::vector<Case> cases = {
      {"plain", "shot.1001.exr", Imf::ZIP_COMPRESSION},
      // "Übersicht 日本": outside the ANSI code page.
      {"\xC3\x9C"
       "bersicht \xE6\x97\xA5\xE6\x9C\xAC",
       "shot.1001.exr", Imf::PIZ_COMPRESSION},
      // "Ébauche α.1001.exr": the file's own name, which failures quote.
      {"plain",
       "\xC3\x89"
       "bauche \xCE\xB1.1001.exr",
       Imf::RLE_COMPRESSION},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    const fs::path folder = dir.path() / utf8_path(c.folder);
    const fs::path file = folder / utf8_path(c.file);
    SCOPED_TRACE(reinterpret_cast<const char*>(file.u8string().c_str()));
    fs::create_directories(folder);
    write_frame(file, c.compression);

    const ExrFrameInfo info = inspect_exr_frame(file);
    EXPECT_EQ(info.width, WIDTH);
    EXPECT_EQ(info.height, HEIGHT);
    ASSERT_FALSE(info.layers.empty());
    EXPECT_EQ(info.pixel_type, "half");
    EXPECT_TRUE(info.alpha);
    EXPECT_FALSE(info.luminance);

    int rows = 0;
    int wrong = 0;
    read_exr_frame(file, ExrReadOptions{}, [&](int y, const float* rgba) {
      EXPECT_EQ(y, rows);
      ++rows;
      for (int x = 0; x < WIDTH; ++x) {
        const Imf::Rgba want = expected_pixel(x, y);
        const float* got = rgba + 4 * x;
        const float expected[4] = {want.r, want.g, want.b, want.a};
        for (int channel = 0; channel < 4; ++channel) {
          if (got[channel] != expected[channel]) ++wrong;
        }
      }
    });
    EXPECT_EQ(rows, HEIGHT);
    EXPECT_EQ(wrong, 0);
  }
}

// The library's exceptions cross from its static libraries into the
// service's own failure type.
TEST(WindowsExrFramesTest, ACutFrameIsAReadFailure) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "cut.1001.exr";
  write_frame(file, Imf::ZIP_COMPRESSION);
  fs::resize_file(file, fs::file_size(file) / 2);
  EXPECT_THROW(read_exr_frame(file, ExrReadOptions{}, [](int, const float*) {}), ExrReadFailure);
  fs::resize_file(file, 0);
  EXPECT_THROW(inspect_exr_frame(file), ExrReadFailure);
}

}  // namespace
}  // namespace vexmoor::sequence
