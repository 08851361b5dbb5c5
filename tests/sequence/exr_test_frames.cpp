/*
 * Turns a description of a test frame into an EXR file and can damage the finished file
 * afterwards. Both write_exr overloads build their headers with part_header, open the matching
 * library output, and pass it to write_scan_lines or write_tiles. Those two compute samples in a
 * Band, hand its frame buffer to the library and write from it before the Band goes away. Header
 * and Band derive channel names, types and sampling by the same rules, so a change to one must be
 * made in the other.
 */
#include "sequence/exr_test_frames.hpp"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfRgbaYca.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <OpenEXR/ImfTiledOutputPart.h>

#include <half.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace vexmoor::sequence::test {
namespace {

namespace fs = std::filesystem;
using Box = Imath::Box2i;

// Rows per band of a scan line file; a band's samples are all that is held.
constexpr int BAND_ROWS = 64;

// The header and the frame buffer both take names from here, because the library matches slices to
// channels by name.
std::string channel_name(const ExrTestLayer& layer, const std::string& base) {
  return layer.prefix.empty() ? base : layer.prefix + "." + base;
}

bool subsampled(const std::string& base) {
  return base == "RY" || base == "BY";
}

Box data_window(const ExrTestPart& part) {
  return part.data_window.value_or(part.display_window);
}

// Builds the header for a part; multi_part adds the type attribute, which the library requires,
// with a name, for each part of a multi-part file.
Imf::Header part_header(const ExrTestPart& part, bool multi_part) {
  Imf::Header header(part.display_window, data_window(part), 1.0f, Imath::V2f(0, 0), 1.0f, part.line_order,
                     part.compression);
  for (const ExrTestLayer& layer : part.layers) {
    for (const std::string& base : layer.channels) {
      // Sampling 2 stores a sample at every second column and row, so a 64x48 window holds 32x24
      // chroma samples.
      const int sampling = subsampled(base) ? 2 : 1;
      header.channels().insert(channel_name(layer, base),
                               Imf::Channel(layer.pixel_type.value_or(part.pixel_type), sampling, sampling));
    }
  }
  if (part.tiles) header.setTileDescription(Imf::TileDescription(part.tiles->first, part.tiles->second));
  if (part.chromaticities) Imf::addChromaticities(header, *part.chromaticities);
  if (!part.name.empty()) header.setName(part.name);
  if (multi_part) header.setType(part.tiles ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
  return header;
}

// One channel's value from the pixel's colour.
float channel_value(const std::string& base, const ExrColour& c, const Imath::V3f& yw) {
  if (base == "R") return c[0];
  if (base == "G") return c[1];
  if (base == "B") return c[2];
  if (base == "A") return c[3];
  // Luminance is the weighted sum of R, G and B. With Y 0.5 and R 0.75, RY is (0.75 - 0.5) / 0.5 =
  // 0.5; black would divide by zero, so its chroma is 0.
  const float y = yw.x * c[0] + yw.y * c[1] + yw.z * c[2];
  if (base == "Y") return y;
  if (base == "RY") return y == 0.0f ? 0.0f : (c[0] - y) / y;
  if (base == "BY") return y == 0.0f ? 0.0f : (c[2] - y) / y;
  return c[0];
}

// A sample in a 4-byte slot, in the channel's own type: the library
// writes from a frame buffer of the file's types only.
std::uint32_t sample_slot(Imf::PixelType type, float value) {
  // A half fills the first two bytes and the rest stay zero; the library reads from the slot's
  // start, and one slot size gives all types the same stride.
  std::uint32_t slot = 0;
  if (type == Imf::HALF) {
    const half h(value);
    std::memcpy(&slot, &h, sizeof h);
  } else if (type == Imf::UINT) {
    // exr_stored limits the value first, since casting a negative or too large float to an integer
    // is undefined.
    slot = static_cast<std::uint32_t>(exr_stored(Imf::UINT, value));
  } else {
    std::memcpy(&slot, &value, sizeof value);
  }
  return slot;
}

// The samples of every channel of a part for rows y0..y1.
class Band {
 public:
  // Both row bounds are inclusive and absolute. Samples are appended row by row from left to
  // right, the layout that frame_buffer describes to the library.
  Band(const ExrTestPart& part, int y0, int y1) : data_(data_window(part)), y0_(y0), y1_(y1) {
    const Imath::V3f yw = Imf::RgbaYca::computeYw(part.chromaticities.value_or(Imf::Chromaticities()));
    for (const ExrTestLayer& layer : part.layers) {
      // Channels from this index on belong to the current layer, so its colours do not reach the
      // channels of earlier layers.
      const std::size_t first = channels_.size();
      for (const std::string& base : layer.channels)
        channels_.push_back(Channel{channel_name(layer, base),
                                    base,
                                    layer.pixel_type.value_or(part.pixel_type),
                                    subsampled(base) ? 2 : 1,
                                    {}});
      for (int y = y0; y <= y1; ++y) {
        for (int x = data_.min.x; x <= data_.max.x; ++x) {
          const ExrColour colour = layer.pixels(x, y);
          for (std::size_t c = first; c < channels_.size(); ++c) {
            Channel& channel = channels_[c];
            // Absolute coordinates decide which pixels are kept. This holds below zero too: -2 % 2
            // is 0, while -1 % 2 is -1 and is skipped.
            if (x % channel.sampling == 0 && y % channel.sampling == 0)
              channel.samples.push_back(sample_slot(channel.type, channel_value(channel.base, colour, yw)));
          }
        }
      }
    }
  }

  // The slices point into this Band's sample vectors, so the Band must outlive each write that
  // uses the buffer.
  Imf::FrameBuffer frame_buffer() const {
    Imf::FrameBuffer buffer;
    const std::int64_t width = data_.max.x - data_.min.x + 1;
    for (const Channel& c : channels_) {
      // Rounds up to the samples really held per row: a width of 5 from x = 0 at sampling 2 keeps
      // x = 0, 2 and 4, so 3 columns.
      const std::size_t columns = static_cast<std::size_t>((width + c.sampling - 1) / c.sampling);
      constexpr std::size_t SLOT = sizeof(std::uint32_t);
      buffer.insert(c.name, Imf::Slice::Make(c.type, c.samples.data(), Imath::V2i(data_.min.x, y0_), width,
                                             y1_ - y0_ + 1, SLOT, columns * SLOT, c.sampling, c.sampling));
    }
    return buffer;
  }

 private:
  struct Channel {
    std::string name;
    std::string base;
    Imf::PixelType type;
    int sampling;
    std::vector<std::uint32_t> samples;
  };
  Box data_;
  int y0_, y1_;
  std::vector<Channel> channels_;
};

// Rounds down and stays within 0..rows: 48 rows at 0.33 give 15, and a share above 1 still gives
// 48.
int rows_to_write(const ExrTestPart& part, int rows) {
  return std::clamp(static_cast<int>(std::floor(rows * part.written)), 0, rows);
}

// Scan lines in bands, in the file's line order.
template <class Output>
void write_scan_lines(Output& out, const ExrTestPart& part) {
  const Box data = data_window(part);
  int left = rows_to_write(part, data.max.y - data.min.y + 1);
  const bool decreasing = part.line_order == Imf::DECREASING_Y;
  while (left > 0) {
    const int rows = std::min(left, BAND_ROWS);
    // The library's current line moves with each write. For rows 0..99 in decreasing order it
    // starts at 99, so the bands are 36..99 and then 0..35.
    const int first = decreasing ? out.currentScanLine() - rows + 1 : out.currentScanLine();
    const Band band(part, first, first + rows - 1);
    out.setFrameBuffer(band.frame_buffer());
    out.writePixels(rows);
    left -= rows;
  }
}

// Tiles a row of tiles at a time in the file's line order; in random
// order, the whole window at once in a fixed shuffled order.
template <class Output>
void write_tiles(Output& out, const ExrTestPart& part) {
  const int tile_rows = rows_to_write(part, out.numYTiles());
  const Box data = data_window(part);
  if (part.line_order == Imf::RANDOM_Y) {
    std::vector<std::pair<int, int>> tiles;
    for (int ty = 0; ty < tile_rows; ++ty)
      for (int tx = 0; tx < out.numXTiles(); ++tx) tiles.emplace_back(tx, ty);
    // The fixed seed repeats the same order on each run with the same standard library.
    std::shuffle(tiles.begin(), tiles.end(), std::mt19937(7));
    // Any tile may come next, so this Band covers the full height and holds all of the part's
    // samples at once.
    const Band band(part, data.min.y, data.max.y);
    out.setFrameBuffer(band.frame_buffer());
    for (const auto& [tx, ty] : tiles) out.writeTile(tx, ty);
    return;
  }
  for (int i = 0; i < tile_rows; ++i) {
    const int ty = part.line_order == Imf::DECREASING_Y ? out.numYTiles() - 1 - i : i;
    // Tiles in a row share their y range, so column 0 stands for the whole row; the range is
    // clipped to the data window at the edge.
    const Box tile = out.dataWindowForTile(0, ty);
    const Band band(part, tile.min.y, tile.max.y);
    out.setFrameBuffer(band.frame_buffer());
    out.writeTiles(0, out.numXTiles() - 1, ty, ty);
  }
}

}  // namespace

// The maximum corner is inclusive, hence the -1: 64x48 at (0, 0) ends at (63, 47).
Imath::Box2i exr_box(int x, int y, int width, int height) {
  return Box(Imath::V2i(x, y), Imath::V2i(x + width - 1, y + height - 1));
}

ExrPixels exr_flat(ExrColour colour) {
  return [colour](int, int) { return colour; };
}

ExrPixels exr_patches(std::vector<ExrPatch> patches, ExrColour background) {
  return [patches = std::move(patches), background](int x, int y) {
    // Searches from the last patch back, so the first hit is the one on top.
    for (auto it = patches.rbegin(); it != patches.rend(); ++it)
      if (it->box.intersects(Imath::V2i(x, y))) return it->colour;
    return background;
  };
}

void write_exr(const fs::path& file, const ExrTestPart& part) {
  const Imf::Header header = part_header(part, false);
  if (part.tiles) {
    Imf::TiledOutputFile out(file.string().c_str(), header, 0);
    write_tiles(out, part);
  } else {
    Imf::OutputFile out(file.string().c_str(), header, 0);
    write_scan_lines(out, part);
  }
}

void write_exr(const fs::path& file, const std::vector<ExrTestPart>& parts) {
  // A single part takes the plain path, so its header carries no multi-part type.
  if (parts.size() == 1) return write_exr(file, parts.front());
  std::vector<Imf::Header> headers;
  for (const ExrTestPart& part : parts) headers.push_back(part_header(part, true));
  Imf::MultiPartOutputFile out(file.string().c_str(), headers.data(), static_cast<int>(headers.size()), false,
                               0);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].tiles) {
      Imf::TiledOutputPart part(out, static_cast<int>(i));
      write_tiles(part, parts[i]);
    } else {
      Imf::OutputPart part(out, static_cast<int>(i));
      write_scan_lines(part, parts[i]);
    }
  }
}

// Gives tests the value to expect when reading back. For UINT, 2.7 becomes 2, negatives become 0
// and 5e9 becomes 4294967040.
float exr_stored(Imf::PixelType type, float value) {
  switch (type) {
    case Imf::HALF:
      return static_cast<float>(half(value));
    case Imf::UINT:
      // The largest float below 2^32; NaN counts as 0 here.
      return !(value > 0.0f) ? 0.0f : std::min(std::floor(value), 4294967040.0f);
    default:
      return value;
  }
}

// The new size rounds down: 1001 bytes at 0.5 leave 500.
void exr_truncate(const fs::path& file, double keep_fraction) {
  fs::resize_file(file,
                  static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(file)) * keep_fraction));
}

void exr_overwrite(const fs::path& file, std::uintmax_t offset, std::uintmax_t count) {
  // Opening for reading as well keeps the existing content, which output mode alone would
  // truncate, and fails if the file does not exist.
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  if (!stream) throw std::runtime_error("Cannot open " + file.string());
  stream.seekp(static_cast<std::streamoff>(offset));
  // The standard fixes this generator's output, so seed 11 yields the same bytes on each platform.
  std::mt19937 bytes(11);
  for (std::uintmax_t i = 0; i < count; ++i) stream.put(static_cast<char>(bytes() & 0xff));
}

}  // namespace vexmoor::sequence::test
