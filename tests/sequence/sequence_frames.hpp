#pragma once
// Frame sequences made at test time by the system's FFmpeg: numbered image
// files of a test pattern, with chosen numbers left out.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace vexmoor::sequence::test {

struct FrameSpec {
  std::string pattern = "shot.%04d.png";  // printf-style name inside the folder
  std::int64_t first = 1;
  std::int64_t last = 10;
  std::set<std::int64_t> missing;  // numbers deleted after rendering
  std::string size = "64x48";
  std::string pix_fmt;  // encoder's default when empty
  std::string source;   // lavfi source, size and rate included; testsrc of `size` when empty
  std::string filter;   // -vf applied before writing, none when empty
};

// Renders the frames into `folder` (created); throws when FFmpeg fails.
void make_frames(const std::filesystem::path& folder, const FrameSpec& spec);

// One second of sine as WAV.
void make_wav(const std::filesystem::path& path, double seconds = 1.0);

// Each output codec with its container, the pixel format FFmpeg decodes its
// movie in, and the bits of the values signalstats reports for it.
struct CodecCase {
  const char* codec;
  const char* container;
  const char* pix_fmt;
  int bits;
};
inline constexpr CodecCase CODEC_CASES[] = {
    {"h264", "mp4", "yuv420p", 8},
    {"h265", "mp4", "yuv420p10le", 10},
    {"prores_422", "mov", "yuv422p10le", 10},
    // FFmpeg decodes ProRes 4444 at 12 bits, which signalstats reads as 16.
    {"prores_4444", "mov", "yuva444p12le", 16},
    {"dnxhd", "mov", "yuv422p", 8},
    {"vp9", "webm", "yuv420p", 8},
};

// Frames of the first video stream, counted by decoding; -1 on failure.
std::int64_t count_video_frames(const std::filesystem::path& movie);

// One field of the first stream of `kind` as ffprobe prints it
// ("r_frame_rate", "pix_fmt", "duration"), empty when there is none.
std::string stream_field(const std::filesystem::path& movie, const std::string& kind,
                         const std::string& field);

// Mean Y (8-bit code values) of the movie's first frame, measured by
// FFmpeg's signalstats; NaN on failure.
double mean_luma(const std::filesystem::path& movie);

// Mean Y, U and V of the movie's first frame (code values at the movie's
// own bit depth), by signalstats; NaN on failure.
struct MeanYuv {
  double y, u, v;
};
MeanYuv mean_yuv(const std::filesystem::path& movie);

// True when a sequence transcode's working folder ("vexmoor_sequence_...")
// is still in `temp_folder`.
bool working_folders_left(const std::filesystem::path& temp_folder);

// "codec_name,width,height" of the first stream of `kind` ("v" or "a"),
// empty when there is none.
std::string stream_summary(const std::filesystem::path& movie, const std::string& kind);

}  // namespace vexmoor::sequence::test
