// Quality levels, per-encoder options and the sequence codec table.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "transcoder/presets.hpp"

namespace vexmoor::transcoder {
namespace {

// The options as they appear on a command line.
std::string command_line(const OptionList& options) {
  // Goes through append_options(), so every expectation built on this helper also covers how
  // options become separate arguments.
  std::vector<std::string> args;
  append_options(args, options);
  std::string line;
  // The space is added only once the line has content, so an empty option list gives an empty
  // string and no line starts with a blank.
  for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
  return line;
}

TEST(PresetsTest, QualityOptionsPerEncoderLevelAndCustomCrf) {
  struct Case {
    const char* encoder;
    const char* level;
    // Empty means that the level supplies the value. Zero is a real setting, as the row expecting
    // "-crf 0" shows.
    std::optional<int> crf;
    const char* expected;
  };
  // The same level lands on different scales. For medium, libx264 gets 23, h264_nvenc gets 23 + 2
  // = 25, and h264_amf gets 23, 25 and 27 for its three frame types. An explicit CRF replaces the
  // number but keeps the speed of the level, so "high" with 23 stays slow. h264_videotoolbox takes
  // a bit rate instead: at medium, CRF 22 raises 4M to 4.5M and 27 lowers it to 2.2M, while
  // "custom" with 30 stays at 4M.
  const Case cases[] = {
      {"libx264", "medium", {}, "-crf 23 -preset medium"},
      {"h264_nvenc", "medium", {}, "-rc vbr -cq 25 -preset p4 -tune hq"},
      {"h264_videotoolbox", "medium", {}, "-b:v 4M -allow_sw 1"},
      {"h264_qsv", "medium", {}, "-global_quality 23 -preset medium"},
      {"h264_amf", "medium", {}, "-quality balanced -rc cqp -qp_i 23 -qp_p 25 -qp_b 27"},
      {"h264_vaapi", "medium", {}, "-global_quality 23 -compression_level 1"},
      {"libx264", "high", {}, "-crf 18 -preset slow"},
      {"h264_nvenc", "high", {}, "-rc vbr -cq 20 -preset p7 -tune hq"},
      {"h264_videotoolbox", "high", {}, "-b:v 8M -allow_sw 1"},
      {"h264_amf", "high", {}, "-quality quality -rc cqp -qp_i 18 -qp_p 20 -qp_b 22"},
      {"h264_nvenc", "low", {}, "-rc vbr -cq 30 -preset p1 -tune hq"},
      {"h264_amf", "low", {}, "-quality speed -rc cqp -qp_i 28 -qp_p 30 -qp_b 32"},
      {"h264_qsv", "low", {}, "-global_quality 28 -preset medium"},
      {"h264_videotoolbox", "low", {}, "-b:v 2M -allow_sw 1"},
      {"libx264", "custom", 30, "-crf 30 -preset medium"},
      {"h264_videotoolbox", "custom", 30, "-b:v 4M -allow_sw 1"},
      {"h264_videotoolbox", "medium", 22, "-b:v 4.5M -allow_sw 1"},
      {"h264_videotoolbox", "medium", 27, "-b:v 2.2M -allow_sw 1"},
      {"libx264", "high", 23, "-crf 23 -preset slow"},
      {"libx264", "high", 0, "-crf 0 -preset slow"},
      {"libx265", "low", {}, "-crf 28"},
      {"libx265", "medium", 20, "-crf 20"},
  };
  for (const auto& c : cases) {
    // An absent CRF is printed as -1, which keeps it apart from the row with a real 0.
    EXPECT_EQ(command_line(get_quality_params(c.encoder, c.level, c.crf)), c.expected)
        << c.encoder << " " << c.level << " " << c.crf.value_or(-1);
  }
}

TEST(PresetsTest, LevelLookupIsExactAndFallsBackToMedium) {
  // Keys are case-sensitive, so "HIGH" gets the medium entry, just as "custom" and the empty key
  // do. All three lookups must agree on that fallback.
  const std::tuple<const char*, const char*, int, const char*> cases[] = {
      {"high", "High Quality", 18, "slow"},       {"medium", "Medium Quality", 23, "medium"},
      {"low", "Low Quality", 28, "fast"},         {"HIGH", "Medium Quality", 23, "medium"},
      {"custom", "Medium Quality", 23, "medium"}, {"", "Medium Quality", 23, "medium"},
  };
  for (const auto& [key, name, crf, speed] : cases) {
    EXPECT_EQ(get_preset(key).name, name) << key;
    EXPECT_EQ(get_crf_for_preset(key), crf) << key;
    EXPECT_EQ(get_ffmpeg_preset(key), speed) << key;
  }
  EXPECT_EQ(get_preset("low").description, "Smaller file size, lower quality");
}

TEST(PresetsTest, AudioOptions) {
  // The comparison covers the joined line, so the order of the options is fixed along with their
  // values.
  EXPECT_EQ(command_line(get_audio_params()), "-c:a aac -b:a 128k -ar 48000 -ac 2");
}

TEST(PresetsTest, SequenceCodecsInOrderWithFallbackToH264) {
  std::vector<std::string> keys;
  for (const auto& preset : SEQUENCE_CODEC_PRESETS) keys.emplace_back(preset.codec);
  // Comparing the whole list pins both order and completeness: a codec added to the table has to
  // be added here as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"h264", "h265", "prores_lt", "prores_422", "prores_hq",
                                            "prores_4444", "dnxhd", "vp9"}));
  // "prores" is no abbreviation for the entries that start with it; like any unknown key it gets
  // the H.264 entry. Among these rows only ProRes 4444 supports alpha.
  const std::tuple<const char*, const char*, const char*, bool> cases[] = {
      {"prores_4444", "ProRes 4444", "mov", true}, {"vp9", "VP9 (WebM)", "webm", false},
      {"dnxhd", "DNxHR HQ", "mov", false},         {"prores", "H.264 (MP4)", "mp4", false},
      {"H264", "H.264 (MP4)", "mp4", false},
  };
  for (const auto& [key, name, container, alpha] : cases) {
    const SequenceCodecPreset& preset = get_sequence_codec_preset(key);
    EXPECT_EQ(preset.name, name) << key;
    EXPECT_EQ(preset.container, container) << key;
    EXPECT_EQ(preset.supports_alpha, alpha) << key;
  }
}

}  // namespace
}  // namespace vexmoor::transcoder
