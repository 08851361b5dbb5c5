#pragma once
// What the image-sequence pipeline passes around: a detected run of numbered
// frames on disk and the settings of one sequence transcode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexmoor::sequence {

using Json = nlohmann::ordered_json;

// Format sets: lower-case extensions, dot included, sorted by character code.
// Only formats that hold scene-linear light are linear; TGA frames are
// display-referred like PNG.
inline constexpr std::string_view LINEAR_FORMATS[] = {".exr", ".hdr"};
inline constexpr std::string_view LOG_FORMATS[] = {".cin", ".dpx"};
inline constexpr std::string_view STANDARD_FORMATS[] = {".bmp", ".jpeg", ".jpg",  ".png",
                                                        ".tga", ".tif",  ".tiff", ".webp"};
inline constexpr std::string_view AUDIO_FORMATS[] = {".aac", ".flac", ".m4a", ".mp3", ".ogg", ".wav"};

// Missing frame numbers kept in FrameRange::missing; the count stays exact
// beyond it. Only the first 50 ever leave the pipeline.
inline constexpr std::size_t MISSING_KEPT = 1000;
// Missing numbers in the JSON form.
inline constexpr std::size_t MISSING_LISTED = 50;

struct FrameRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t count = 0;             // frame files found
  std::vector<std::int64_t> missing;  // ascending, the first MISSING_KEPT only
  std::int64_t missing_count = 0;     // every missing number
  int padding = 4;

  std::int64_t expected_count() const { return last - first + 1; }
  bool has_gaps() const { return missing_count > 0; }
  double missing_percentage() const;
};

struct AudioTrack {
  std::string path;    // absolute
  std::string format;  // lower-case extension without its dot ("wav")
  std::int64_t size = 0;
};

// How a DPX sequence's colour is read when the log mode is "auto", from the
// transfer characteristic its header declares.
enum class DpxTransfer {
  Log,     // printing density or logarithmic: the Cineon curve
  Linear,  // scene-linear light: the display encoding only
  Video,   // already display-referred (Rec. 709 and other video transfers)
};

// "log", "linear" or "video".
std::string_view dpx_transfer_name(DpxTransfer transfer);

// A SMPTE timecode as a frame header stores it.
struct HeaderTimecode {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int frames = 0;
  bool drop_frame = false;
};

// What one frame's header says about the shot's source: the EXR timeCode and
// reelName attributes, the DPX television header's timecode and the input
// device name.
struct SourceHeader {
  std::int64_t frame_number = 0;  // the frame whose header this is
  std::optional<HeaderTimecode> timecode;
  std::optional<std::string> reel;
};

// One frame file of a sequence.
struct Frame {
  std::int64_t number = 0;
  std::string path;  // absolute
};

struct SequenceInfo {
  std::string directory;    // absolute folder of the frames
  std::string prefix;       // name text before the frame number
  std::string suffix;       // extension, lower case, dot included
  int padding = 4;          // same as frame_range.padding
  std::string pattern;      // printf-style name for FFmpeg ("render.%04d.exr")
  std::string pattern_abs;  // directory joined with pattern: FFmpeg's input
  FrameRange frame_range;
  std::string color_space;  // "linear", "log" or "srgb"
  bool is_linear = false;
  bool is_log = false;
  std::int64_t width = 0;  // 0 until probed
  std::int64_t height = 0;
  std::string pixel_format;  // empty until probed
  int bit_depth = 8;
  std::vector<AudioTrack> audio_tracks;  // audio files of the folder, in name order
  std::int64_t total_size = 0;           // bytes of all frame files
  std::string sample_path;               // frame with the lowest number
  // ffprobe's codec of the sample frame ("unknown" when this FFmpeg has no
  // decoder for the format); empty until probed. Not part of the JSON form.
  std::string codec_name;

  // Every frame file found, by number (stable: equal numbers in path order).
  // Not part of the JSON form.
  std::vector<Frame> frames;

  // EXR sequences: the layers a job can choose, the beauty pass first;
  // set by probing. In the JSON form after the keys above.
  std::vector<std::string> layers;

  // From the frames' headers (frame_headers.hpp), read after probing.
  // DPX only: the colour reading "auto" takes; JSON "dpxTransfer".
  std::optional<DpxTransfer> dpx_transfer;
  // Why these frames cannot become a movie (a frame empty or cut short, a
  // variant FFmpeg cannot decode), unset when they can; JSON "error".
  std::optional<std::string> error;
  // The header of the first frame a movie shows (source_header.hpp); unset
  // until read or when the format has none. Not part of the JSON form.
  std::optional<SourceHeader> source_header;

  const std::string& ffmpeg_input() const { return pattern_abs; }
  // The camelCase JSON form the endpoints answer and jobs keep.
  Json to_dict() const;
};

// The slate frame put before the first picture; what is unset is not drawn
// or takes its default (slate.hpp).
struct Slate {
  std::optional<std::string> shot;  // unset: the sequence name
  std::optional<std::string> version;
  std::optional<std::string> artist;
  std::optional<std::string> date;  // unset: the day of the transcode
  std::vector<std::string> notes;   // one line each
};

// Settings of one sequence transcode.
struct SequenceTranscodeSettings {
  double fps = 24.0;
  std::optional<std::int64_t> start_frame;
  std::optional<std::int64_t> end_frame;
  std::string codec = "h264";
  std::string container = "mp4";
  std::string preset = "medium";
  std::optional<int> crf;
  int max_width = 0;  // 0 or less: no limit
  int max_height = 0;
  double gamma = 2.2;
  std::optional<bool> apply_gamma;
  bool premultiply = false;
  std::optional<std::string> lut_path;
  std::string log_conversion = "auto";
  std::string color_primaries = "bt709";
  std::string color_trc = "bt709";
  std::string colorspace = "bt709";
  bool use_audio = true;
  double audio_offset = 0.0;
  bool burn_in_tc = false;
  std::optional<std::string> burn_in_text;
  // The burn-in writes each frame's SMPTE timecode instead of its time
  // stamp; either this or burn_in_tc draws the burn-in.
  bool burn_in_timecode = false;
  std::string scaler = "lanczos";
  // Studio colour: the OpenColorIO config in use (unset: the chain's own
  // colour steps) and the names the job asks for (unset: the config's defaults).
  std::optional<std::string> ocio_config;
  std::optional<std::string> input_color_space;
  std::optional<std::string> display;
  std::optional<std::string> view;
  // The EXR layer or part to read (unset: the beauty pass).
  std::optional<std::string> layer;
  // Frames from one keyframe to the next in H.264 and H.265 movies (unset:
  // a second's worth, so that players scrub frame by frame).
  std::optional<int> keyframe_interval;
  // One slate frame before the first picture (unset: none).
  std::optional<Slate> slate;
};

}  // namespace vexmoor::sequence
