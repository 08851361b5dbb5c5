// Frame headers read from files that oiiotool writes as studio tools do:
// stored bit depth, the DPX transfer characteristic in either byte order,
// the variants FFmpeg cannot decode, and empty or cut-short frames named.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "sequence/detection.hpp"
#include "sequence/frame_headers.hpp"
#include "sequence/studio_frames.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;
using test::StudioFrames;
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Expected for both byte orders of 10-bit packed DPX. Messages are compared as whole strings, so
// rewording one in the reader means changing it here too.
const std::string PACKED_DPX =
    "10-bit packed DPX frames cannot be read; write filled DPX (method A or B), 16-bit DPX or EXR";
const std::string FLOAT_TIFF = "32-bit float TIFF frames cannot be read; write EXR or 16-bit TIFF";

// Gives each test its own temporary folder. GoogleTest builds a new fixture object for every test,
// so the folder and the counter start afresh each time.
class FrameHeadersTest : public ::testing::Test {
 protected:
  // The frames written, detected and their headers read.
  SequenceInfo read(const StudioFrames& spec) {
    // A new numbered folder per call keeps cases that share a pattern, such as the f.%04d.tif
    // ones, from being detected together as one sequence.
    const fs::path folder = dir_.path() / std::to_string(next_++);
    test::write_studio_frames(folder, spec);
    return facts_of(folder);
  }
  // Detects the sequence, then lets read_frame_facts fill in the detected object in place. It is
  // separate from read() so that a test can call it again on a folder whose frames it has changed.
  static SequenceInfo facts_of(const fs::path& folder) {
    std::optional<SequenceInfo> found = detect_sequence(folder);
    // A throw fails the running test with the folder's name. The fatal ASSERT macros cannot be
    // used here because they need a function returning void.
    if (!found) throw std::runtime_error("no sequence in " + folder.string());
    read_frame_facts(*found);
    return *found;
  }
  // For tests that name their own subfolders. Names such as "big" or "spoilt0" cannot clash with
  // the plain numbers that read() uses.
  const fs::path& root() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  int next_ = 0;
};

// Fills in only these three fields; the frame range stays at the defaults of StudioFrames unless
// the caller sets it afterwards.
StudioFrames studio_spec(const std::string& pattern, const std::string& data_type,
                         Attributes attributes = {}) {
  StudioFrames spec;
  spec.pattern = pattern;
  spec.data_type = data_type;
  spec.attributes = std::move(attributes);
  return spec;
}

TEST_F(FrameHeadersTest, DepthTransferAndUnreadableVariants) {
  struct Case {
    std::string what;
    StudioFrames spec;
    int bit_depth;
    // Empty for PNG and TIFF, where no DPX transfer may be reported at all.
    std::optional<DpxTransfer> transfer;
    std::optional<std::string> error;
  };
  const auto dpx = [](const std::string& data_type, Attributes attributes) {
    return studio_spec("plate.%04d.dpx", data_type, std::move(attributes));
  };
  // Rows that expect an error still expect a bit depth, and for DPX a transfer, so a refusal must
  // not stop the facts from being filled in. DPX rows without a dpx:Transfer attribute expect Log.
  // Packing alone is no reason to refuse: 12-bit packed passes while 10-bit packed does not.
  const Case cases[] = {
      {"PNG 8", studio_spec("f.%04d.png", "uint8"), 8, {}, {}},
      {"PNG 16", studio_spec("f.%04d.png", "uint16"), 16, {}, {}},
      {"TIFF 8", studio_spec("f.%04d.tif", "uint8"), 8, {}, {}},
      {"TIFF 16", studio_spec("f.%04d.tiff", "uint16"), 16, {}, {}},
      {"TIFF float", studio_spec("f.%04d.tif", "float"), 32, {}, FLOAT_TIFF},
      {"TIFF 32-bit integer",
       studio_spec("f.%04d.tif", "uint32"),
       32,
       {},
       "32-bit integer TIFF frames cannot be read; write EXR or 16-bit TIFF"},
      {"DPX 8", dpx("uint8", {{"oiio:Endian", "big"}}), 8, DpxTransfer::Log, {}},
      {"DPX 10 filled A, linear",
       dpx("uint10", {{"dpx:Packing", "Filled, method A"}, {"dpx:Transfer", "Linear"}}),
       10,
       DpxTransfer::Linear,
       {}},
      {"DPX 10 filled B, big-endian, 709",
       dpx("uint10",
           {{"dpx:Packing", "Filled, method B"}, {"dpx:Transfer", "ITU-R 709-4"}, {"oiio:Endian", "big"}}),
       10,
       DpxTransfer::Video,
       {}},
      {"DPX 12 packed, printing density",
       dpx("uint12", {{"dpx:Packing", "Packed"}, {"dpx:Transfer", "Printing density"}}),
       12,
       DpxTransfer::Log,
       {}},
      {"DPX 16 big-endian, linear",
       dpx("uint16", {{"dpx:Transfer", "Linear"}, {"oiio:Endian", "big"}}),
       16,
       DpxTransfer::Linear,
       {}},
      {"DPX 10 packed", dpx("uint10", {{"dpx:Packing", "Packed"}}), 10, DpxTransfer::Log, PACKED_DPX},
      {"DPX 10 packed, big-endian", dpx("uint10", {{"dpx:Packing", "Packed"}, {"oiio:Endian", "big"}}), 10,
       DpxTransfer::Log, PACKED_DPX},
      {"DPX float", dpx("float", {}), 32, DpxTransfer::Log,
       "32-bit float DPX frames cannot be read; write EXR or 16-bit DPX"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure below, since all the rows share the same three checks.
    SCOPED_TRACE(c.what);
    const SequenceInfo found = read(c.spec);
    EXPECT_EQ(found.bit_depth, c.bit_depth);
    EXPECT_EQ(found.dpx_transfer, c.transfer);
    EXPECT_EQ(found.error, c.error);
  }
}

// SMPTE 268M's transfer codes, as each byte order stores them.
TEST_F(FrameHeadersTest, DpxTransferCodesChooseTheReading) {
  // Code 2 is the one linear reading and 4 to 12 are video. The rest, including 13, 200 and 255
  // above the video range, fall back to Log.
  const std::pair<int, DpxTransfer> cases[] = {
      {0, DpxTransfer::Log},    {1, DpxTransfer::Log},   {2, DpxTransfer::Linear}, {3, DpxTransfer::Log},
      {4, DpxTransfer::Video},  {5, DpxTransfer::Video}, {6, DpxTransfer::Video},  {7, DpxTransfer::Video},
      {8, DpxTransfer::Video},  {9, DpxTransfer::Video}, {10, DpxTransfer::Video}, {11, DpxTransfer::Video},
      {12, DpxTransfer::Video}, {13, DpxTransfer::Log},  {200, DpxTransfer::Log},  {255, DpxTransfer::Log},
  };
  for (const char* endian : {"little", "big"}) {
    StudioFrames spec = studio_spec("plate.%04d.dpx", "uint10", {{"oiio:Endian", endian}});
    // One frame is enough, because read_frame_header is given a single file rather than a
    // sequence.
    spec.last = spec.first;
    const fs::path folder = root() / endian;
    test::write_studio_frames(folder, spec);
    const fs::path frame = folder / test::studio_frame_name(spec.pattern, spec.first);
    for (const auto& [code, transfer] : cases) {
      // Patches the same frame again for each code, so the image is written just once per byte
      // order.
      test::set_dpx_transfer(frame, static_cast<unsigned char>(code));
      EXPECT_EQ(read_frame_header(frame, ".dpx").dpx_transfer, transfer) << endian << " code " << code;
    }
  }
}

TEST_F(FrameHeadersTest, EmptyAndCutShortFramesAreNamed) {
  struct Case {
    std::string what;
    StudioFrames spec;
    std::int64_t frame;  // the frame spoilt
    std::function<void(const fs::path&)> spoil;
    // Text without placeholders passes through fmt unchanged, but any other brace in it would have
    // to be doubled.
    std::string error;  // with {size} and {full}: the spoilt and the intact size
  };
  const auto empty = [](const fs::path& frame) { vexmoor::testing::write_file(frame, ""); };
  // Returns the spoiling function itself. The size is captured by value because the parameter is
  // gone by the time the function runs.
  const auto cut_to = [](std::uintmax_t size) {
    return [size](const fs::path& frame) { fs::resize_file(frame, size); };
  };
  // Takes the bytes off the end and leaves the start of the file whole, so 8192 bytes become 8188.
  // The frame must hold at least four bytes, or the unsigned subtraction wraps round.
  const auto cut_by_four = [](const fs::path& frame) { fs::resize_file(frame, fs::file_size(frame) - 4); };
  const auto dpx = [](const std::string& data_type, Attributes attributes) {
    StudioFrames spec = studio_spec("plate.%04d.dpx", data_type, std::move(attributes));
    spec.last = 1004;
    return spec;
  };
  StudioFrames png = studio_spec("shot.%04d.png", "uint8");
  png.last = 1004;
  StudioFrames exr = studio_spec("beauty.%04d.exr", "half");
  exr.last = 1004;
  const std::string truncated = "Frame 1003 (plate.1003.dpx) is truncated: {size} of {full} bytes";
  // The cut to 600 bytes must still be reported against the full 8192. The HTML text is only 22
  // bytes long, yet it has to be named as not DPX rather than as truncated. Frame 1004 is the last
  // of its range, so the end of a sequence is covered as well as its middle.
  const Case cases[] = {
      {"PNG empty", png, 1003, empty, "Frame 1003 (shot.1003.png) is empty (0 bytes)"},
      {"EXR empty", exr, 1002, empty, "Frame 1002 (beauty.1002.exr) is empty (0 bytes)"},
      {"DPX empty", dpx("uint10", {}), 1004, empty, "Frame 1004 (plate.1004.dpx) is empty (0 bytes)"},
      {"DPX 8 cut", dpx("uint8", {}), 1003, cut_by_four, truncated},
      {"DPX 10 filled cut, big-endian", dpx("uint10", {{"oiio:Endian", "big"}}), 1003, cut_by_four,
       truncated},
      {"DPX 12 packed cut", dpx("uint12", {{"dpx:Packing", "Packed"}}), 1003, cut_by_four, truncated},
      {"DPX 16 cut", dpx("uint16", {{"dpx:Packing", "Filled, method B"}}), 1003, cut_by_four, truncated},
      {"DPX cut inside its header", dpx("uint10", {}), 1003, cut_to(600),
       "Frame 1003 (plate.1003.dpx) is truncated: 600 of 8192 bytes"},
      {"not a DPX file", dpx("uint10", {}), 1003,
       [](const fs::path& frame) { vexmoor::testing::write_file(frame, "<html>not found</html>"); },
       "Frame 1003 (plate.1003.dpx) is not a DPX file"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = root() / fmt::format("spoilt{}", index++);
    test::write_studio_frames(folder, c.spec);
    // Shows that the frames were accepted before the damage, so the error expected below can come
    // only from the spoilt frame.
    EXPECT_EQ(facts_of(folder).error, std::nullopt) << "intact frames";
    const fs::path frame = folder / test::studio_frame_name(c.spec.pattern, c.frame);
    // Has to be taken before the frame is spoilt; the size for {size} is read afterwards.
    const auto full = fs::file_size(frame);
    c.spoil(frame);
    // The pattern comes from the table and not from a literal, so fmt::runtime is needed to skip
    // the compile-time format check.
    EXPECT_EQ(
        facts_of(folder).error,
        fmt::format(fmt::runtime(c.error), fmt::arg("size", fs::file_size(frame)), fmt::arg("full", full)));
  }
}

}  // namespace
}  // namespace vexmoor::sequence
