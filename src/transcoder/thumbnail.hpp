#pragma once
// WebP stills made with FFmpeg: one frame of a video (or of an image
// sequence given as a frame pattern), and a strip of evenly spaced frames for
// scrubbing. Both write into the temporary folder unless told otherwise; the
// caller owns the returned file. Loop thread only.
#include <optional>
#include <string>

#include "common/asio.hpp"

namespace vexmoor::transcoder {

struct ThumbnailOptions {
  std::optional<std::string> output_path;  // default "{name}_thumb.webp" in the temporary folder
  std::optional<double> timestamp;         // seconds; default 10 % into the video
  int width = 320;                         // -1 lets the height decide
  int height = -1;                         // -1 lets the width decide
  int quality = 85;                        // WebP quality, 1 to 100
};

struct ThumbnailStripOptions {
  std::optional<std::string> output_path;  // default "{name}_strip.webp" in the temporary folder
  int num_frames = 10;
  int frame_width = 160;
  int frame_height = 90;
};

// Throws FileNotFoundFailure when FFmpeg is not usable and RuntimeFailure
// ("Thumbnail generation failed: {stderr}", "Thumbnail was not created").
// A failed probe takes the frame at 0 seconds.
Task<std::string> generate_thumbnail(asio::io_context& io, std::string input_path,
                                     ThumbnailOptions options = {});

// One image of num_frames x 1 cells. Throws like generate_thumbnail, and
// InvalidValueFailure when the input has no duration.
Task<std::string> generate_thumbnails_strip(asio::io_context& io, std::string input_path,
                                            ThumbnailStripOptions options = {});

// The scale filter of a thumbnail of that size.
std::string thumbnail_scale_filter(int width, int height);

// Default output names.
std::string default_thumbnail_path(const std::string& input_path);
std::string default_strip_path(const std::string& input_path);

}  // namespace vexmoor::transcoder
