/*
 * Turns one EXR file into rows of float RGBA covering its display window, or into a summary of its
 * header. Both entry points open the file through FrameFile, which lists its layers, and check the
 * window sizes before any pixel buffer is allocated. For pixels, a StripSource decodes blocks of
 * data window rows, hand_out_rows cuts the display rows out of them, and PixelFix cleans and
 * converts each row just before the callback sees it. OpenEXR calls that may throw go through
 * library_call, so their failures surface as ExrReadFailure.
 */
#include "sequence/exr_frames.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include <ImathMatrix.h>
#include <OpenEXR/ImfChromaticities.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStdIO.h>
#include <fmt/format.h>

#include "sequence/exr_layers.hpp"

namespace vexmoor::sequence {

// The message names every choice, for example "Unknown layer 'spec' (valid: beauty, depth)", and
// the same data is kept in fields for callers that need it apart from the text.
ExrLayerUnknown::ExrLayerUnknown(const std::string& unknown, const std::vector<std::string>& valid_layers)
    : InvalidValueFailure(
          fmt::format("Unknown layer '{}' (valid: {})", unknown, fmt::join(valid_layers, ", "))),
      layer(unknown),
      valid(valid_layers) {}

namespace exr {
namespace {

namespace fs = std::filesystem;
using Box = Imath::Box2i;

// The largest finite 16-bit float; infinities are replaced by it, with their sign.
constexpr float LARGEST_HALF = 65504.0f;
// A larger side is a broken header, not a picture.
constexpr std::int64_t MAX_PICTURE_SIDE = 32768;
// The upper bound on a strip; strip_rows goes below it when the data window is wide.
constexpr std::int64_t STRIP_ROWS = 32;
// Caps the strip of decoded floats a wide data window would need.
constexpr std::int64_t MAX_STRIP_BYTES = 8 << 20;
constexpr std::int64_t RGBA_BYTES = 4 * sizeof(float);

// The library's message without its "Cannot read image file "name". " lead.
std::string library_message(const std::string& message, const std::string& stream_name) {
  // With the stream name a.exr, the text 'Cannot read image file "a.exr". Bad block' becomes 'Bad
  // block'. A message without this lead is returned whole, and one with nothing after it gets the
  // generic text.
  const std::string lead = "\"" + stream_name + "\". ";
  const std::size_t at = message.find(lead);
  std::string text = at == std::string::npos ? message : message.substr(at + lead.size());
  return text.empty() ? "Unknown OpenEXR failure" : text;
}

// Runs a library call, its failures turned into ExrReadFailure.
template <class Call>
auto library_call(const std::string& stream_name, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const ExrReadFailure&) {
    // Has to stand before the general handler, so that a failure already in its final form keeps
    // its text.
    throw;
  } catch (const std::exception& e) {
    throw ExrReadFailure(library_message(e.what(), stream_name));
  }
}

// A file stream the library reads; opened from the path so that wide paths
// work where the system needs them.
class FileStream {
 public:
  explicit FileStream(const fs::path& path) : name_(path.filename().string()) {
    stream_.open(path, std::ios::binary);
    if (!stream_) {
      // Taken at once, before another call can overwrite errno. It may be zero even though the
      // open failed, hence the fixed text as a fallback.
      const int error = errno;
      throw ExrReadFailure(error != 0 ? std::error_code(error, std::generic_category()).message()
                                      : "The file cannot be opened");
    }
    imf_ = std::make_unique<Imf::StdIFStream>(stream_, name_.c_str());
  }
  Imf::IStream& imf() { return *imf_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::ifstream stream_;
  // Reads through stream_ without owning it, so it is declared last and destroyed first. Moving a
  // FileStream would leave this pointing at the old object's stream_.
  std::unique_ptr<Imf::StdIFStream> imf_;
};

// A frame file with its layers, headers read.
class FrameFile {
 public:
  explicit FrameFile(const fs::path& path) : path_(path), stream_(path) {
    // Zero worker threads makes the library decode on the calling thread.
    file_ = library_call(name(), [&] { return std::make_unique<Imf::MultiPartInputFile>(stream_.imf(), 0); });
    layers_ = library_call(name(), [&] { return list_layers(*file_); });
    // Refusing a file without layers here is what lets layer() and inspect_exr_frame take
    // layers_.front() unchecked.
    if (layers_.empty()) throw ExrReadFailure("No R, G, B or Y channels");
  }
  const std::string& name() const { return stream_.name(); }
  const fs::path& path() const { return path_; }
  Imf::MultiPartInputFile& file() { return *file_; }
  const Imf::Header& header(const Layer& layer) const { return file_->header(layer.part); }
  const std::vector<Layer>& layers() const { return layers_; }

  // An empty name means the first layer; any other name must match exactly. The returned reference
  // points into layers_ and lives only as long as this FrameFile.
  const Layer& layer(const std::string& wanted) const {
    if (wanted.empty()) return layers_.front();
    for (const Layer& candidate : layers_)
      if (candidate.name == wanted) return candidate;
    std::vector<std::string> names;
    for (const Layer& candidate : layers_) names.push_back(candidate.name);
    throw ExrLayerUnknown(wanted, names);
  }

 private:
  fs::path path_;
  FileStream stream_;
  // Reads through stream_, so it must stay declared after it and be destroyed before it.
  std::unique_ptr<Imf::MultiPartInputFile> file_;
  std::vector<Layer> layers_;
};

// A header without the attribute gives nullopt, which primaries_matrix takes as nothing to
// convert.
std::optional<Chromaticities> chromaticities_of(const Imf::Header& header) {
  if (!Imf::hasChromaticities(header)) return std::nullopt;
  const Imf::Chromaticities& c = Imf::chromaticities(header);
  return Chromaticities{c.red.x, c.red.y, c.green.x, c.green.y, c.blue.x, c.blue.y, c.white.x, c.white.y};
}

Imf::Chromaticities imf_chromaticities(const Chromaticities& c) {
  return Imf::Chromaticities({c.red_x, c.red_y}, {c.green_x, c.green_y}, {c.blue_x, c.blue_y},
                             {c.white_x, c.white_y});
}

// The tolerance absorbs rounding in stored coordinates: a red x of 0.64005 still counts as 0.64,
// while 0.6402 does not.
bool is_rec709(const Chromaticities& c) {
  const Imf::Chromaticities rec709;  // the library's default: Rec.709 primaries, D65
  const float given[] = {c.red_x, c.red_y, c.green_x, c.green_y, c.blue_x, c.blue_y, c.white_x, c.white_y};
  const float wanted[] = {rec709.red.x,  rec709.red.y,  rec709.green.x, rec709.green.y,
                          rec709.blue.x, rec709.blue.y, rec709.white.x, rec709.white.y};
  for (int i = 0; i < 8; ++i)
    if (std::abs(given[i] - wanted[i]) > 1e-4f) return false;
  return true;
}

// Rows of the data window at its full width, decoded to float RGBA.
class StripSource {
 public:
  virtual ~StripSource() = default;
  // Fills rows y0..y1 (data window coordinates) into `rgba`.
  virtual void read(int y0, int y1, float* rgba) = 0;
};

// R,G,B(,A), or Y(,A) of a part other than the first, through the general
// frame buffer, converted to float by the library.
class ChannelStrips : public StripSource {
 public:
  ChannelStrips(FrameFile& frame, const Layer& layer)
      : name_(frame.name()), layer_(layer), data_(frame.header(layer).dataWindow()) {
    part_ = library_call(name_, [&] { return std::make_unique<Imf::InputPart>(frame.file(), layer.part); });
  }

  // The caller's buffer must hold (y1 - y0 + 1) rows of the full data window width, four floats a
  // pixel; both row bounds are included.
  void read(int y0, int y1, float* rgba) override {
    const std::int64_t width = std::int64_t{data_.max.x} - data_.min.x + 1;
    const Imath::V2i origin(data_.min.x, y0);
    // The origin makes pixel (data_.min.x, y0) land on rgba[channel]. With a width of 100, the
    // green of the third pixel in the second row lands at (100 + 2) * 4 + 1 = 409. The library
    // writes `fill` for a channel that the file lacks.
    auto slice = [&](int channel, double fill) {
      return Imf::Slice::Make(Imf::FLOAT, rgba + channel, origin, width, y1 - y0 + 1, RGBA_BYTES,
                              static_cast<std::size_t>(width * RGBA_BYTES), 1, 1, fill);
    };
    Imf::FrameBuffer buffer;
    if (layer_.luminance) {
      buffer.insert(layer_.channel("Y"), slice(0, 0.0));
    } else {
      buffer.insert(layer_.channel("R"), slice(0, 0.0));
      buffer.insert(layer_.channel("G"), slice(1, 0.0));
      buffer.insert(layer_.channel("B"), slice(2, 0.0));
    }
    // Inserted even if the layer has no alpha; the fill value of 1 then makes its pixels opaque.
    buffer.insert(layer_.channel("A"), slice(3, 1.0));
    library_call(name_, [&] {
      part_->setFrameBuffer(buffer);
      part_->readPixels(y0, y1);
    });
    // Y was decoded into the red slot alone, so it is copied to green and blue to give a neutral
    // grey.
    if (layer_.luminance) {
      const std::int64_t pixels = width * (y1 - y0 + 1);
      for (std::int64_t i = 0; i < pixels; ++i) rgba[i * 4 + 1] = rgba[i * 4 + 2] = rgba[i * 4];
    }
  }

 private:
  std::string name_;
  Layer layer_;
  Box data_;
  // Refers to the file that the FrameFile holds open, so the FrameFile must outlive this object.
  std::unique_ptr<Imf::InputPart> part_;
};

// Luminance and chroma through the library's RGBA interface, which turns
// Y/RY/BY into RGB. It reads the first part only.
class LuminanceStrips : public StripSource {
 public:
  // Opens the file a second time, so that the RGBA reader has a stream and read position of its
  // own, apart from the FrameFile's.
  LuminanceStrips(FrameFile& frame, const Layer& layer, int rows_per_strip)
      : stream_(frame.path()), data_(frame.header(layer).dataWindow()) {
    file_ = library_call(
        stream_.name(), [&] { return std::make_unique<Imf::RgbaInputFile>(stream_.imf(), layer.prefix, 0); });
    // Sized once, so read() must not be asked for more than rows_per_strip rows.
    pixels_.resize(static_cast<std::size_t>(width() * rows_per_strip));
  }

  void read(int y0, int y1, float* rgba) override {
    // The frame buffer's origin lies outside the strip; the address is
    // computed as a number so that no out-of-range pointer is formed.
    const std::int64_t origin = std::int64_t{data_.min.x} + std::int64_t{y0} * width();
    // The library finds pixel (x, y) at base + x + y * width. With min.x 10, y0 64 and width 100,
    // the origin is 6410, so pixel (10, 64) falls on pixels_[0]. For windows at negative
    // coordinates the unsigned arithmetic wraps and comes back to the same place.
    const auto base = reinterpret_cast<std::uintptr_t>(pixels_.data()) -
                      static_cast<std::uintptr_t>(origin) * sizeof(Imf::Rgba);
    library_call(stream_.name(), [&] {
      file_->setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, static_cast<std::size_t>(width()));
      file_->readPixels(y0, y1);
    });
    const std::int64_t count = width() * (y1 - y0 + 1);
    // The RGBA interface delivers 16-bit floats; each widens to a 32-bit float without loss.
    for (std::int64_t i = 0; i < count; ++i) {
      const Imf::Rgba& pixel = pixels_[static_cast<std::size_t>(i)];
      rgba[i * 4] = pixel.r;
      rgba[i * 4 + 1] = pixel.g;
      rgba[i * 4 + 2] = pixel.b;
      rgba[i * 4 + 3] = pixel.a;
    }
  }

 private:
  std::int64_t width() const { return std::int64_t{data_.max.x} - data_.min.x + 1; }

  FileStream stream_;
  Box data_;
  std::unique_ptr<Imf::RgbaInputFile> file_;
  std::vector<Imf::Rgba> pixels_;
};

// Rows per strip within the byte cap. The library keeps the last block of
// scan lines (or row of tiles) it decoded, so strips shorter than a block
// decode nothing twice.
int strip_rows(std::int64_t data_width) {
  // A width of 4096 takes 65536 bytes a row, so 128 rows would fit and the limit of 32 applies. At
  // 32768, the widest window check_window lets through, 16 rows remain.
  return static_cast<int>(
      std::clamp<std::int64_t>(MAX_STRIP_BYTES / (data_width * RGBA_BYTES), 1, STRIP_ROWS));
}

// Both ends belong to the window, so 0..1919 gives 1920. Widening before the subtraction keeps
// extreme header values from overflowing int.
std::int64_t side(int min, int max) {
  return std::int64_t{max} - min + 1;
}

// Must run before buffers are sized from a window and before inspect_exr_frame subtracts its ends
// as plain ints. It limits the sides, not the position, so windows may start at negative
// coordinates.
void check_window(const char* what, const Box& box) {
  if (side(box.min.x, box.max.x) > MAX_PICTURE_SIDE || side(box.min.y, box.max.y) > MAX_PICTURE_SIDE)
    throw ExrReadFailure(fmt::format("The {} window is too large: {}x{}", what, side(box.min.x, box.max.x),
                                     side(box.min.y, box.max.y)));
}

// What every handed-out pixel goes through: finite values, then the
// primaries conversion when one is asked for.
class PixelFix {
 public:
  // Without a matrix, apply() does no more than replace non-finite values.
  explicit PixelFix(std::optional<std::array<double, 9>> matrix) : matrix_(matrix) {}

  void apply(float* rgba, std::int64_t pixels) const {
    // Comes before the matrix, since a single NaN or infinity would otherwise spread into all
    // three colours of the pixel. Alpha is cleaned here too, but the matrix leaves it alone.
    for (std::int64_t i = 0; i < pixels * 4; ++i) rgba[i] = finite(rgba[i]);
    if (!matrix_) return;
    const auto& m = *matrix_;
    for (std::int64_t i = 0; i < pixels; ++i) {
      float* p = rgba + i * 4;
      // All three inputs are copied out first because the results overwrite them in place.
      const double r = p[0], g = p[1], b = p[2];
      p[0] = static_cast<float>(m[0] * r + m[1] * g + m[2] * b);
      p[1] = static_cast<float>(m[3] * r + m[4] * g + m[5] * b);
      p[2] = static_cast<float>(m[6] * r + m[7] * g + m[8] * b);
    }
  }

 private:
  // One comparison for the usual finite value; NaN fails it too.
  static float finite(float v) {
    // Finite values above LARGEST_HALF pass unchanged: 100000 stays 100000, while an infinity
    // becomes 65504.
    if (std::abs(v) <= std::numeric_limits<float>::max()) return v;
    if (std::isnan(v)) return 0.0f;
    return v > 0 ? LARGEST_HALF : -LARGEST_HALF;
  }
  std::optional<std::array<double, 9>> matrix_;
};

using RowCallback = std::function<void(int y, const float* rgba)>;

// Hands out the display window row by row, decoding the data window a
// strip at a time as the rows reach it.
void hand_out_rows(StripSource& source, const Box& display, const Box& data, int rows_per_strip,
                   const PixelFix& fix, const RowCallback& row) {
  const std::int64_t width = side(display.min.x, display.max.x);
  const std::int64_t data_width = side(data.min.x, data.max.x);
  // The columns that both windows share; x0 > x1 means they do not overlap, and then no row has
  // data.
  const std::int64_t x0 = std::max(display.min.x, data.min.x);
  const std::int64_t x1 = std::min(display.max.x, data.max.x);
  std::vector<float> line(static_cast<std::size_t>(width * 4));
  std::vector<float> strip;
  // An empty range, so the first row with data loads a strip whatever its coordinate, negative
  // ones included.
  std::int64_t strip_first = 0, strip_last = -1;
  // Display area without data stays black: cleared only where data does not cover it.
  const bool data_covers_row = x0 == display.min.x && x1 == display.max.x;
  for (std::int64_t y = display.min.y; y <= display.max.y; ++y) {
    const bool has_data = y >= data.min.y && y <= data.max.y && x0 <= x1;
    // A row that data covers fully is overwritten by the copy below, so clearing it would be
    // wasted work. Where data is absent, alpha becomes 0 as well as the colours.
    if (!(has_data && data_covers_row)) std::fill(line.begin(), line.end(), 0.0f);
    if (has_data) {
      if (y < strip_first || y > strip_last) {
        // Strips are counted from the top of the data window, as the file's scan line blocks are,
        // not from the display window. With data.min.y = -10 and 32 rows a strip, row 25 gives 35
        // / 32 = 1, so the strip runs from 22 to 53. The division never sees a negative number,
        // because has_data requires y >= data.min.y.
        strip_first = data.min.y + (y - data.min.y) / rows_per_strip * rows_per_strip;
        strip_last = std::min<std::int64_t>(strip_first + rows_per_strip - 1, data.max.y);
        // The last strip may be shorter than the others.
        strip.resize(static_cast<std::size_t>((strip_last - strip_first + 1) * data_width * 4));
        source.read(static_cast<int>(strip_first), static_cast<int>(strip_last), strip.data());
      }
      // Skips data columns left of the display window, or display columns left of the data. With
      // the display starting at 0, data from -10 is read from its 11th pixel into line pixel 0,
      // while data from 20 is read from its first pixel into line pixel 20.
      const float* from = strip.data() + ((y - strip_first) * data_width + (x0 - data.min.x)) * 4;
      std::copy(from, from + (x1 - x0 + 1) * 4, line.data() + (x0 - display.min.x) * 4);
    }
    fix.apply(line.data(), width);
    // The callback's rows count from 0 whatever the display window's origin. The pointer is to the
    // one reused line, so a callback that needs the values later must copy them before it returns.
    row(static_cast<int>(y - display.min.y), line.data());
  }
}

// Returning nullopt lets PixelFix skip the matrix step altogether, for files already in Rec. 709
// as well as when no conversion was asked for.
std::optional<std::array<double, 9>> primaries_matrix(const Imf::Header& header,
                                                      const ExrReadOptions& options) {
  if (!options.to_rec709_primaries) return std::nullopt;
  const auto chromaticities = chromaticities_of(header);
  if (!chromaticities || is_rec709(*chromaticities)) return std::nullopt;
  return rec709_from(*chromaticities);
}

}  // namespace
}  // namespace exr

// Describes the first layer, the one read_exr_frame picks for an empty layer name. The size is
// that of the display window, which is also what read_exr_frame hands out, however large the data
// window is.
ExrFrameInfo inspect_exr_frame(const std::filesystem::path& file) {
  exr::FrameFile frame(file);
  const exr::Layer& beauty = frame.layers().front();
  const Imf::Header& header = frame.header(beauty);
  const Imath::Box2i& display = header.displayWindow();
  exr::check_window("display", display);
  exr::check_window("data", header.dataWindow());
  ExrFrameInfo info;
  info.width = display.max.x - display.min.x + 1;
  info.height = display.max.y - display.min.y + 1;
  for (const exr::Layer& layer : frame.layers()) info.layers.push_back(layer.name);
  info.pixel_type = beauty.pixel_type;
  info.chromaticities = exr::chromaticities_of(header);
  info.luminance = beauty.luminance;
  info.alpha = beauty.alpha;
  return info;
}

// Calls `row` on the calling thread, once per display row from top to bottom. A decoding failure
// can come after some rows were already handed out, so a caller must not take those as a complete
// picture. Exceptions from the callback itself pass through unchanged, as it runs outside
// library_call.
void read_exr_frame(const std::filesystem::path& file, const ExrReadOptions& options,
                    const std::function<void(int y, const float* rgba)>& row) {
  exr::FrameFile frame(file);
  const exr::Layer& layer = frame.layer(options.layer);
  const Imf::Header& header = frame.header(layer);
  const Imath::Box2i display = header.displayWindow();
  const Imath::Box2i data = header.dataWindow();
  exr::check_window("display", display);
  exr::check_window("data", data);
  const int rows = exr::strip_rows(exr::side(data.min.x, data.max.x));
  // Declared after `frame` so that it is destroyed first; ChannelStrips reads from the file that
  // `frame` holds open.
  std::unique_ptr<exr::StripSource> source;
  // Luminance in the first part takes the RGBA interface, with or without chroma. Luminance alone
  // in a later part can go through ChannelStrips, which repeats Y, but that class has no way to
  // rebuild colour from RY and BY, so such layers are refused.
  if (layer.luminance && layer.part == 0) {
    source = std::make_unique<exr::LuminanceStrips>(frame, layer, rows);
  } else if (layer.luminance && layer.chroma) {
    throw ExrReadFailure("Luminance-chroma (RY, BY) layers are read from the first part of a file only");
  } else {
    source = std::make_unique<exr::ChannelStrips>(frame, layer);
  }
  const exr::PixelFix fix(exr::primaries_matrix(header, options));
  exr::hand_out_rows(*source, display, data, rows, fix, row);
}

// Builds a matrix for column vectors: linear RGB to XYZ, adaptation of the white point, then XYZ
// to Rec. 709 RGB. The source's white (1, 1, 1) ends up at (1, 1, 1), so neutral greys stay
// neutral.
std::array<double, 9> rec709_from(const Chromaticities& from) {
  // An exact identity, free of the rounding the full chain would leave.
  if (exr::is_rec709(from)) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The library's matrices act on row vectors; transposed, they act on columns.
  auto column_matrix = [](const Imath::M44f& m) {
    // Keeps the upper 3x3 part of the library's 4x4 matrix.
    return Imath::M33d(m[0][0], m[1][0], m[2][0], m[0][1], m[1][1], m[2][1], m[0][2], m[1][2], m[2][2]);
  };
  const Imf::Chromaticities source = exr::imf_chromaticities(from);
  const Imf::Chromaticities rec709;
  const Imath::M33d to_xyz = column_matrix(Imf::RGBtoXYZ(source, 1.0f));
  const Imath::M33d to_rec709 = column_matrix(Imf::XYZtoRGB(rec709, 1.0f));
  // Bradford: the cone responses of the two whites scaled into each other.
  const Imath::M33d bradford(0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296);
  auto white_xyz = [](const Imath::V2f& xy) {
    // Scales the white to Y = 1. For D65 at (0.3127, 0.3290), X is about 0.950 and Z about 1.089.
    return Imath::V3d(double{xy.x} / xy.y, 1.0, (1.0 - xy.x - xy.y) / xy.y);
  };
  // Written out by hand because Imath multiplies vectors as rows from the left, while this matrix
  // is meant for columns.
  auto cone = [&](const Imath::V3d& xyz) {
    return Imath::V3d(bradford[0][0] * xyz.x + bradford[0][1] * xyz.y + bradford[0][2] * xyz.z,
                      bradford[1][0] * xyz.x + bradford[1][1] * xyz.y + bradford[1][2] * xyz.z,
                      bradford[2][0] * xyz.x + bradford[2][1] * xyz.y + bradford[2][2] * xyz.z);
  };
  const Imath::V3d source_cone = cone(white_xyz(source.white));
  const Imath::V3d target_cone = cone(white_xyz(rec709.white));
  const Imath::M33d scale(target_cone.x / source_cone.x, 0, 0, 0, target_cone.y / source_cone.y, 0, 0, 0,
                          target_cone.z / source_cone.z);
  // Read from right to left: into cone responses, scaled there, and back to XYZ. When both whites
  // are equal, this is the identity up to rounding.
  const Imath::M33d adapt = bradford.inverse() * scale * bradford;
  const Imath::M33d total = to_rec709 * adapt * to_xyz;
  // Row by row, the order PixelFix::apply expects: the first three numbers give the new red.
  return {total[0][0], total[0][1], total[0][2], total[1][0], total[1][1],
          total[1][2], total[2][0], total[2][1], total[2][2]};
}

}  // namespace vexmoor::sequence
