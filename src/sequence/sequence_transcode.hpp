#pragma once
// Turning a detected frame sequence into a movie: probing its first frame,
// the FFmpeg command line (input options, the filter chain and codec
// arguments, audio from the sequence's folder, progress on standard output)
// and the run itself. The movie is written beside the frames. Loop thread
// only; FFmpeg and ffprobe run as child processes without blocking the loop.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "sequence/exr_frames.hpp"
#include "sequence/sequence_checks.hpp"
#include "sequence/sequence_info.hpp"
#include "transcoder/progress.hpp"

namespace vexmoor::sequence {

// Fills width, height, pixel format and bit depth from the sample frame.
// Never throws: a failed probe is logged and leaves the fields as they were.
Task<void> probe_sequence(asio::io_context& io, SequenceInfo& sequence);

// Takes the fields above from an EXR frame's header, and its layers.
void describe_exr_sequence(const ExrFrameInfo& info, SequenceInfo& sequence);

// Takes the fields above from the JSON that probe_sequence's ffprobe call
// prints. Throws on output it cannot read (fields already read stay set).
void read_probe_reply(std::string_view ffprobe_json, SequenceInfo& sequence);

// The bit depth a pixel format name implies ("yuv422p10le" gives 10).
int bit_depth_from_pixel_format(std::string_view pixel_format);

// The options before the sequence's -i: the display encoding of EXR frames
// (-gamma, or -apply_trc bt709 when `apply_gamma` is false and no LUT is
// set), start number and frame rate.
std::vector<std::string> build_input_args(const SequenceInfo& sequence,
                                          const SequenceTranscodeSettings& settings,
                                          std::int64_t start_frame);

// FFmpeg's text of a frame rate: the NTSC rates (23.976, 29.97, 47.952,
// 59.94, 119.88) as their exact fractions ("24000/1001"), others as written.
std::string frame_rate_text(double fps);

// Asked on the loop while the transcode prepares its working files: true
// when the job was cancelled or the service is stopping.
using StopCheck = std::function<bool()>;

// "_{folder}_video.{ext}" beside the frames, counting up while the name is
// taken. Throws InvalidValueFailure when the container is not a plain file
// extension, so the movie can never land outside the frames' folder.
std::filesystem::path build_output_path(const SequenceInfo& sequence,
                                        const SequenceTranscodeSettings& settings);

// Runs the transcode and gives the movie's path. Throws FileNotFoundFailure
// "FFmpeg not found", InvalidValueFailure for settings_problems and
// frame_range_problem, RuntimeFailure for frames this FFmpeg cannot decode,
// "Image sequence transcode failed (exit N): {FFmpeg's errors}" or "Output
// file was not created or is empty", LinkingCancelled when `should_stop`
// said so while frame links were made. Frames missing inside the encoded
// range are filled with the last frame before them, so the movie keeps the
// shot's length and timing; audio is padded or cut to the picture.
Task<std::string> transcode_image_sequence(asio::io_context& io, const SequenceInfo& sequence,
                                           const SequenceTranscodeSettings& settings,
                                           std::optional<std::string> output_path = std::nullopt,
                                           transcoder::ProgressCallback progress_callback = {},
                                           StopCheck should_stop = {});

}  // namespace vexmoor::sequence
