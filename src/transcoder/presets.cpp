/*
 * Turns a quality level, an optional CRF and an encoder name into FFmpeg options by lookup in
 * constant tables. The x264 CRF and speed words are the common scale: get_quality_params takes
 * them from the level and translates them into each encoder's own terms. Unknown names do not fail
 * here but fall back to a default entry. append_options then flattens the resulting pairs into an
 * argument list.
 */
#include "transcoder/presets.hpp"

namespace vexmoor::transcoder {
namespace {

constexpr std::string_view DEFAULT_PRESET = "medium";

// VideoToolbox takes a target bit rate, not a quality number.
constexpr std::array<std::pair<int, std::string_view>, 11> VIDEOTOOLBOX_BITRATES{{
    {18, "8M"},
    {19, "7M"},
    {20, "6M"},
    {21, "5M"},
    {22, "4.5M"},
    {23, "4M"},
    {24, "3.5M"},
    {25, "3M"},
    {26, "2.5M"},
    {27, "2.2M"},
    {28, "2M"},
}};
constexpr std::string_view VIDEOTOOLBOX_DEFAULT_BITRATE = "4M";

// Only the exact CRFs 18 to 28 are in the table; 12 and 35 both get the default 4M, the same rate
// as 23.
std::string videotoolbox_bitrate(int crf) {
  for (const auto& [table_crf, bitrate] : VIDEOTOOLBOX_BITRATES) {
    if (table_crf == crf) return std::string(bitrate);
  }
  return std::string(VIDEOTOOLBOX_DEFAULT_BITRATE);
}

std::string nvenc_preset(std::string_view ffmpeg_preset) {
  if (ffmpeg_preset == "slow") return "p7";
  if (ffmpeg_preset == "fast") return "p1";
  return "p4";
}

std::string amf_quality(std::string_view ffmpeg_preset) {
  if (ffmpeg_preset == "slow") return "quality";
  if (ffmpeg_preset == "fast") return "speed";
  return "balanced";
}

}  // namespace

// The fallback pointer is set only because PRESETS has the key "medium"; without that entry an
// unknown name would dereference null. The reference points into a constant table and stays valid
// for the whole run.
const TranscodePreset& get_preset(std::string_view preset_name) {
  const TranscodePreset* fallback = nullptr;
  for (const auto& [key, preset] : PRESETS) {
    if (key == preset_name) return preset;
    if (key == DEFAULT_PRESET) fallback = &preset;
  }
  return *fallback;
}

std::string_view get_ffmpeg_preset(std::string_view preset_name) {
  return get_preset(preset_name).ffmpeg_preset;
}

int get_crf_for_preset(std::string_view preset_name) {
  return get_preset(preset_name).crf;
}

OptionList get_quality_params(std::string_view encoder, std::string_view preset_name,
                              std::optional<int> custom_crf) {
  const TranscodePreset& preset = get_preset(preset_name);
  // Only an absent value takes the level's CRF, so a custom 0 is kept.
  const int crf = custom_crf.value_or(preset.crf);
  const std::string speed(preset.ffmpeg_preset);
  const auto text = [](int value) { return std::to_string(value); };

  if (encoder == "libx264") return {{"crf", text(crf)}, {"preset", speed}};
  // The quality number is shifted by 2: level "high" with CRF 18 gives cq 20 and preset p7.
  if (encoder == "h264_nvenc") {
    return {{"rc", "vbr"}, {"cq", text(crf + 2)}, {"preset", nvenc_preset(speed)}, {"tune", "hq"}};
  }
  if (encoder == "h264_videotoolbox") return {{"b:v", videotoolbox_bitrate(crf)}, {"allow_sw", "1"}};
  // QSV keeps its own speed preset whatever the level.
  if (encoder == "h264_qsv") return {{"global_quality", text(crf)}, {"preset", "medium"}};
  if (encoder == "h264_amf") {
    return {{"quality", amf_quality(speed)},
            {"rc", "cqp"},
            {"qp_i", text(crf)},
            {"qp_p", text(crf + 2)},
            {"qp_b", text(crf + 4)}};
  }
  if (encoder == "h264_vaapi") return {{"global_quality", text(crf)}, {"compression_level", "1"}};
  // An encoder not named above gets the CRF alone, without a speed preset.
  return {{"crf", text(crf)}};
}

OptionList get_audio_params() {
  return {{"c:a", "aac"}, {"b:a", "128k"}, {"ar", "48000"}, {"ac", "2"}};
}

static_assert(SEQUENCE_CODEC_PRESETS.front().codec == "h264", "unknown codecs fall back to the first entry");

const SequenceCodecPreset& get_sequence_codec_preset(std::string_view codec_name) {
  for (const auto& preset : SEQUENCE_CODEC_PRESETS) {
    if (preset.codec == codec_name) return preset;
  }
  return SEQUENCE_CODEC_PRESETS.front();
}

void append_options(std::vector<std::string>& args, const OptionList& options) {
  for (const auto& [name, value] : options) {
    args.push_back("-" + name);
    args.push_back(value);
  }
}

}  // namespace vexmoor::transcoder
