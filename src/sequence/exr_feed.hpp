#pragma once
// EXR frames on their way into FFmpeg: the service decodes them with
// OpenEXR's own library on helper threads, applies the display transform in
// floating point, and writes the frames to FFmpeg's standard input as raw
// video, so that FFmpeg only scales, burns in and encodes. A bounded number
// of decoded frames is held at any time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "sequence/color_management.hpp"
#include "sequence/exr_frames.hpp"
#include "sequence/sequence_info.hpp"
#include "transcoder/process.hpp"

namespace vexmoor::sequence {

// How decoded scene-linear light becomes the values FFmpeg receives.
struct ExrPictureTransform {
  enum class Kind {
    Gamma,      // the 1/gamma power
    Rec709,     // the Rec. 709 transfer function
    Processor,  // a studio config's display transform
    Linear,     // as stored, in floats: a user LUT takes over the colour
  };
  Kind kind = Kind::Gamma;
  double gamma = 2.2;
  std::shared_ptr<const DisplayProcessor> processor;  // Kind::Processor
};

// The transform the settings ask for; `processor` when a config is active.
ExrPictureTransform exr_transform_for(const SequenceTranscodeSettings& settings,
                                      std::shared_ptr<const DisplayProcessor> processor);

// Frames handed on in the movie's own pixel format: Rec. 709 Y'CbCr,
// limited range, chroma averaged over each block it covers.
struct ExrYuvLayout {
  std::string pixel_format;  // FFmpeg's name ("yuv420p", "yuv422p10le", ...)
  int chroma_shift_x = 1;    // log2 of the horizontal subsampling
  int chroma_shift_y = 1;
  int bits = 8;
  bool alpha = false;
};

struct ExrFeedPlan {
  std::vector<Frame> frames;  // one per movie frame, a held frame repeated
  int width = 0;              // the sequence's picture: every frame must match it
  int height = 0;
  ExrReadOptions read;
  ExrPictureTransform transform;
  bool alpha = false;  // hand on the alpha channel (ProRes 4444)
  // Set when the service converts to the movie's pixel format itself (fewer
  // bytes through the pipe, no conversion in FFmpeg); else 16-bit RGB.
  std::optional<ExrYuvLayout> yuv;
};

// What a frame of a Y'CbCr plan keeps between rows: the chroma of the row
// above, for 4:2:0.
struct ExrYuvRows {
  std::vector<float> cb, cr;
};

// "Frame 1003 (shot.1003.exr) cannot be read: {reason}".
std::string unreadable_frame(const Frame& frame, std::string_view reason);

// True for frames the service decodes itself (EXR).
bool decoded_by_service(const SequenceInfo& sequence);

// Throws ExrLayerUnknown unless `layer` is unset, empty or one of `layers`.
void check_exr_layer(const std::vector<std::string>& layers, const std::optional<std::string>& layer);

// The plan for the movie frames [start, end] of `sequence`, `first` being
// what the first frame's header says (the picture's size).
ExrFeedPlan make_exr_feed_plan(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                               const ExrFrameInfo& first, std::int64_t start, std::int64_t end,
                               std::shared_ptr<const DisplayProcessor> processor);

// FFmpeg's pixel format of the raw frames: 16-bit display-referred RGB(A),
// or planar floats for a user LUT.
std::string exr_raw_pixel_format(const ExrFeedPlan& plan);

// Bytes of one raw frame.
std::size_t exr_raw_frame_size(const ExrFeedPlan& plan);

// The input options for the raw frames on standard input, -i included.
std::vector<std::string> exr_raw_input_args(const ExrFeedPlan& plan, const std::string& frame_rate);

// Converts one row of display values (width RGBA floats, after a studio
// processor when there is one) or of linear light (the transfer kinds) into
// the raw frame at row `y`. Thread-safe for distinct frames.
class ExrRowEncoder {
 public:
  explicit ExrRowEncoder(const ExrFeedPlan& plan);
  void encode(int y, const float* rgba, std::uint8_t* frame) const;
  // The same for a Y'CbCr plan; rows must come in order, top to bottom.
  void encode_yuv(int y, const float* rgba, std::uint8_t* frame, ExrYuvRows& rows) const;

 private:
  // A value through the transfer table, or a processor's output kept in 0..1.
  float display(float value) const;
  const ExrFeedPlan& plan_;
  std::vector<float> table_;  // display values of (0, 1) by the top bits of the float
};

// Decodes the plan's frames, several at a time, and writes them in order.
// Throws RuntimeFailure "Frame {n} ({file}) cannot be read: {reason}" for a
// frame the library cannot read or whose picture size differs. Returns
// early, without failing, when FFmpeg stops reading.
Task<void> feed_exr_frames(std::shared_ptr<const ExrFeedPlan> plan, transcoder::ChildInput& input);

}  // namespace vexmoor::sequence
