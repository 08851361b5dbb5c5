#pragma once
// The engine's fixed quality vocabulary: named quality levels, the options
// each H.264 encoder takes for a level and CRF, the audio options of the web
// MP4, and the output codecs offered for image sequences. Pure lookup.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmoor::transcoder {

// One quality level.
struct TranscodePreset {
  std::string_view name;           // display name
  int crf;                         // x264 CRF of the level (lower is better)
  std::string_view ffmpeg_preset;  // x264 speed preset: "slow", "medium", "fast"
  std::string_view description;
};

// One output codec for image sequences; its key is `codec`.
struct SequenceCodecPreset {
  std::string_view name;  // display name
  std::string_view codec;
  std::string_view container;  // "mp4", "mov" or "webm"
  std::string_view description;
  bool supports_alpha = false;
};

// Quality levels by key.
inline constexpr std::array<std::pair<std::string_view, TranscodePreset>, 3> PRESETS{{
    {"high", {"High Quality", 18, "slow", "Best quality, larger file size"}},
    {"medium", {"Medium Quality", 23, "medium", "Balanced quality and file size"}},
    {"low", {"Low Quality", 28, "fast", "Smaller file size, lower quality"}},
}};

// Sequence output codecs, in the order clients list them.
inline constexpr std::array<SequenceCodecPreset, 8> SEQUENCE_CODEC_PRESETS{{
    {"H.264 (MP4)", "h264", "mp4", "Best compatibility, web playback, small file size", false},
    {"H.265/HEVC (MP4)", "h265", "mp4", "Better compression than H.264, wider HDR support", false},
    {"ProRes LT", "prores_lt", "mov", "Lightweight ProRes, good for offline editing", false},
    {"ProRes 422", "prores_422", "mov", "Standard ProRes, broadcast quality", false},
    {"ProRes 422 HQ", "prores_hq", "mov", "High quality ProRes, mastering grade", false},
    {"ProRes 4444", "prores_4444", "mov", "ProRes with alpha channel, compositing quality", true},
    {"DNxHR HQ", "dnxhd", "mov", "Avid-compatible, editorial workflows", false},
    {"VP9 (WebM)", "vp9", "webm", "Open format, good compression, web playback", false},
}};

// FFmpeg options as (name, value) pairs; each becomes "-name" "value".
using OptionList = std::vector<std::pair<std::string, std::string>>;

// The level of that exact key; any other name ("custom", "", "HIGH") gives medium.
const TranscodePreset& get_preset(std::string_view preset_name);

// The x264 speed preset of get_preset(preset_name).
std::string_view get_ffmpeg_preset(std::string_view preset_name);

// The CRF of get_preset(preset_name).
int get_crf_for_preset(std::string_view preset_name);

// Quality options for `encoder` at the level, with `custom_crf` (0 included)
// replacing the level's CRF when given.
OptionList get_quality_params(std::string_view encoder, std::string_view preset_name,
                              std::optional<int> custom_crf = std::nullopt);

// AAC stereo at 128 kbit/s and 48 kHz.
OptionList get_audio_params();

// The sequence codec of that key; any other name gives h264.
const SequenceCodecPreset& get_sequence_codec_preset(std::string_view codec_name);

// Appends each option as "-name", "value" to `args`.
void append_options(std::vector<std::string>& args, const OptionList& options);

}  // namespace vexmoor::transcoder
