#pragma once
// The colour and encoder pieces of a sequence's FFmpeg command line: the
// video filter chain (-vf) and the codec and colour-tag arguments. Pure text
// work; the only file access is testing whether the LUT file exists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sequence/log_curves.hpp"
#include "sequence/sequence_info.hpp"
#include "transcoder/ffmpeg_tools.hpp"

namespace vexmoor::sequence {

using transcoder::escape_filter_value;

// The log curve the chain decodes: a DPX or Cineon sequence whose mode names
// a curve, unless a LUT takes over the colour transform. "auto" follows the
// DPX header's transfer (log: Cineon; linear: the display encoding alone;
// video: none) and is Cineon otherwise.
std::optional<LogCurve> log_curve_for(const SequenceInfo& sequence,
                                      const SequenceTranscodeSettings& settings);

// True for frames whose decoder applies the display encoding itself (EXR:
// -gamma or -apply_trc), so the chain only converts the matrix.
bool decoder_encodes_display(const SequenceInfo& sequence);

// How linear light becomes display values: the 1/gamma power unless
// `apply_gamma` is false, then the Rec. 709 transfer.
DisplayEncoding display_encoding_for(const SequenceTranscodeSettings& settings);

// The whole -vf chain; never empty (it ends with a pixel-format filter).
// Every chain converts to Y'CbCr with the Rec. 709 matrix, limited range.
// With `display_lut` (a studio config's baked display transform) that LUT
// replaces every colour step of the chain: user LUT, log curve, gamma and
// the linear-to-Rec. 709 conversion.
std::string build_video_filters(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                                const std::optional<std::string>& display_lut = std::nullopt);

// The pixel format the chain ends in for a codec ("yuv420p", "yuv422p10le", ...).
std::string output_pixel_format(const std::string& codec);

// The chain for frames that arrive in the movie's own pixel format, already
// Rec. 709 Y'CbCr (the service decoded and converted them): scaling or the
// even-size crop, the burn-in and the format only.
std::string build_encoded_frame_filters(const SequenceInfo& sequence,
                                        const SequenceTranscodeSettings& settings);

// The log-to-display step of a curve: a per-code-value table (lutrgb).
std::string build_log_conversion_filter(LogCurve curve, const DisplayEncoding& encoding);

// Scale and pad, or even-size crop, or nothing.
std::optional<std::string> build_scale_filter(const SequenceInfo& sequence,
                                              const SequenceTranscodeSettings& settings);

// The drawtext filter of the frame-counter burn-in.
std::string build_burnin_filter(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings);

// Encoder arguments, each option and value a separate element.
std::vector<std::string> build_codec_args(const SequenceTranscodeSettings& settings);

// -color_primaries, -color_trc, -colorspace with their values.
std::vector<std::string> build_color_metadata_args(const SequenceTranscodeSettings& settings);

}  // namespace vexmoor::sequence
