#include "sequence/sequence_info.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/decimal.hpp"

namespace vexmoor::sequence {
namespace {

// Standard frame rates with the text each is keyed by in the JSON form.
struct StandardRate {
  const char* key;
  double rate;
};
constexpr std::array<StandardRate, 9> STANDARD_FPS{{
    {"23.976", 23.976},
    {"24", 24.0},
    {"25", 25.0},
    {"29.97", 29.97},
    {"30", 30.0},
    {"48", 48.0},
    {"50", 50.0},
    {"59.94", 59.94},
    {"60", 60.0},
}};

// Rounds to `decimals` places on the exact binary value, ties to even (so
// 0.0625 gives 0.062), the way clients of the JSON form expect numbers to be
// rounded; the result is the double nearest to the rounded decimal text.
double round_to(double value, int decimals) {
  char text[400];  // room for any double in fixed notation
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return parse_double(std::string_view(text, static_cast<std::size_t>(written.ptr - text))).value_or(value);
}

}  // namespace

std::string_view dpx_transfer_name(DpxTransfer transfer) {
  switch (transfer) {
    case DpxTransfer::Log:
      return "log";
    case DpxTransfer::Linear:
      return "linear";
    case DpxTransfer::Video:
      return "video";
  }
  return "log";
}

double FrameRange::missing_percentage() const {
  const std::int64_t expected = expected_count();
  if (expected == 0) return 0.0;
  return static_cast<double>(missing_count) / static_cast<double>(expected) * 100.0;
}

Json SequenceInfo::to_dict() const {
  Json missing_listed = Json::array();
  const std::size_t listed = std::min(frame_range.missing.size(), MISSING_LISTED);
  for (std::size_t i = 0; i < listed; ++i) missing_listed.push_back(frame_range.missing[i]);

  Json range = Json::object();
  range["first"] = frame_range.first;
  range["last"] = frame_range.last;
  range["count"] = frame_range.count;
  range["expectedCount"] = frame_range.expected_count();
  range["missing"] = std::move(missing_listed);
  range["missingCount"] = frame_range.missing_count;
  range["hasGaps"] = frame_range.has_gaps();
  range["missingPercentage"] = round_to(frame_range.missing_percentage(), 2);
  range["padding"] = frame_range.padding;

  Json audio = Json::array();
  for (const AudioTrack& track : audio_tracks) {
    Json item = Json::object();
    item["path"] = track.path;
    item["format"] = track.format;
    item["size"] = track.size;
    audio.push_back(std::move(item));
  }

  Json durations = Json::object();
  for (const StandardRate& fps : STANDARD_FPS) {
    durations[fps.key] = round_to(static_cast<double>(frame_range.count) / fps.rate, 3);
  }

  Json out = Json::object();
  out["directory"] = directory;
  out["prefix"] = prefix;
  out["suffix"] = suffix;
  out["padding"] = padding;
  out["pattern"] = pattern;
  out["patternAbs"] = pattern_abs;
  out["frameRange"] = std::move(range);
  out["colorSpace"] = color_space;
  out["isLinear"] = is_linear;
  out["isLog"] = is_log;
  out["width"] = width;
  out["height"] = height;
  out["pixelFormat"] = pixel_format;
  out["bitDepth"] = bit_depth;
  out["audioTracks"] = std::move(audio);
  out["totalSize"] = total_size;
  out["samplePath"] = sample_path;
  out["durationAtFps"] = std::move(durations);
  if (suffix == ".exr") out["layers"] = layers;
  // Present only when they say something.
  if (dpx_transfer) out["dpxTransfer"] = dpx_transfer_name(*dpx_transfer);
  if (error) out["error"] = *error;
  return out;
}

}  // namespace vexmoor::sequence
