/*
 * Turns a job's JSON slate setting into a Slate, and a Slate into the FFmpeg filters that put one
 * black title frame before the picture. Reading comes first: slate_of checks types and characters
 * and throws InvalidValueFailure on bad input. Later build_slate_filters composes the text rows
 * from the sequence and settings, then sizes and places them as fractions of the frame's height,
 * so no pixel size is needed. slate_frames gives the length this adds, which the transcode counts
 * into its duration, frame limit and audio delay.
 */
#include "sequence/slate.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "platform/system.hpp"
#include "sequence/burn_in_font.hpp"
#include "sequence/timecode.hpp"
#include "transcoder/presets.hpp"

namespace vexmoor::sequence {
// Named, not anonymous: unity builds compile several files as one.
namespace slate_text {
namespace {

// Labels padded to one width: the font is monospaced, so values line up.
constexpr std::size_t LABEL_WIDTH = 9;
// Text height as a share of the frame's, and the rows' spacing in text heights.
constexpr double LARGEST_TEXT = 1.0 / 20.0;
constexpr double ROW_SPACING = 1.5;
constexpr double TEXT_AREA = 0.8;  // of the frame's height, for every row together
// An expression drawtext evaluates itself, where w is the frame's width.
constexpr std::string_view LEFT_MARGIN = "w*0.08";

std::string labelled(std::string_view label, std::string_view value) {
  std::string line(label);
  // A label of nine or more characters still gets one space before its value; an empty label
  // becomes nine spaces.
  line.resize(std::max(LABEL_WIDTH, label.size() + 1), ' ');
  return line + std::string(value);
}

bool has_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// "23.976", "29.97", "24": three decimals at most, no trailing zeros.
std::string rate_text(double fps) {
  // The fixed decimals guarantee a point that stops the loop below: 120 becomes "120.000", then
  // "120.", then "120", keeping its own zero.
  std::string text = fmt::format("{:.3f}", fps);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + " fps";
}

// The codec's display name without its container ("H.264 (MP4)" gives "H.264").
std::string codec_text(const std::string& codec) {
  const std::string lower = ascii_lower(codec);
  for (const auto& preset : transcoder::SEQUENCE_CODEC_PRESETS) {
    if (preset.codec != lower) continue;
    const std::string_view name = preset.name;
    // Without " (" find gives npos, and substr then keeps the whole name.
    return std::string(name.substr(0, name.find(" (")));
  }
  // A codec with no preset is shown as the setting spells it.
  return codec;
}

std::string date_text(const std::tm& day) {
  return fmt::format("{:04}-{:02}-{:02}", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
}

// Both ends count, so 1001-1100 reads as 100 frames. Gaps inside the range are included and the
// slate's own frame is not.
std::string frames_text(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings) {
  const std::int64_t first = settings.start_frame.value_or(sequence.frame_range.first);
  const std::int64_t last = settings.end_frame.value_or(sequence.frame_range.last);
  return fmt::format("{}-{} ({} frames)", first, last, last - first + 1);
}

// An empty text counts as unset: shot, date and view fall back to a default, while version and
// artist lose their row. Six rows are always present.
std::vector<std::string> lines_of(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                                  const std::tm& today) {
  const Slate& slate = settings.slate.value_or(Slate{});
  std::vector<std::string> lines;
  lines.push_back(labelled("Shot", has_text(slate.shot) ? *slate.shot : sequence_name(sequence)));
  if (has_text(slate.version)) lines.push_back(labelled("Version", *slate.version));
  if (has_text(slate.artist)) lines.push_back(labelled("Artist", *slate.artist));
  lines.push_back(labelled("Date", has_text(slate.date) ? *slate.date : date_text(today)));
  lines.push_back(labelled("Frames", frames_text(sequence, settings)));
  lines.push_back(labelled("Rate", rate_text(settings.fps)));
  // With a studio config the transcode has already put the chosen view's name into these settings.
  lines.push_back(labelled("Colour", has_text(settings.view) ? *settings.view : "Rec. 709"));
  lines.push_back(labelled("Codec", codec_text(settings.codec)));
  // Later notes get a blank label of the same width, so they line up under the first.
  for (std::size_t i = 0; i < slate.notes.size(); ++i)
    lines.push_back(labelled(i == 0 ? "Notes" : "", slate.notes[i]));
  return lines;
}

// One line, drawn on the slate frame only (the first frame after tpad).
std::string line_filter(const std::string& font, const std::string& line, double text_size, double y) {
  // n is the frame's number, so not(n) is 1 on frame 0 and 0 afterwards.
  return fmt::format("drawtext={}:text={}:fontsize=h*{:.4f}:fontcolor=white:x={}:y=h*{:.4f}:enable=not(n)",
                     font, drawtext_literal(line), text_size, LEFT_MARGIN, y);
}

// The rows share the text area, centred, each as large as fits.
std::string filters_of(const std::vector<std::string>& lines) {
  const std::string font = drawtext_font_option();
  const auto rows = static_cast<double>(lines.size());
  // Up to ten rows keep the largest size; eleven give 0.8 / 16.5 = 0.0485 of the height.
  const double text_size = std::min(LARGEST_TEXT, TEXT_AREA / (rows * ROW_SPACING));
  // Six rows fill 6 * 1.5 * 0.05 = 0.45 of the height, so the first starts at 0.275.
  const double top = (1.0 - rows * ROW_SPACING * text_size) / 2.0;
  // tpad must come before the drawtext filters: they count frames after it, which makes the added
  // black frame number 0. Its start=1 must agree with slate_frames.
  std::vector<std::string> filters{"tpad=start=1:color=black"};
  for (std::size_t i = 0; i < lines.size(); ++i)
    filters.push_back(
        line_filter(font, lines[i], text_size, top + static_cast<double>(i) * ROW_SPACING * text_size));
  return fmt::format("{}", fmt::join(filters, ","));
}

// ---- Reading the setting.

[[noreturn]] void invalid(const std::string& why) {
  throw InvalidValueFailure("Invalid slate: " + why);
}

bool has_control(std::string_view text) {
  // The unsigned parameter keeps UTF-8 bytes from 0x80 up from comparing as negative and being
  // refused. Tabs and line breaks are refused.
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// Absent and null both give nullopt; an empty text is passed on as it is.
std::optional<std::string> text_member(const Json& slate, const char* key) {
  const auto it = slate.find(key);
  if (it == slate.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) invalid(fmt::format("{} must be text, not {}", key, it->dump()));
  std::string text = it->get<std::string>();
  if (has_control(text)) invalid(fmt::format("{} holds control characters, which cannot be drawn", key));
  return text;
}

std::vector<std::string> split_lines(std::string text) {
  // Windows line ends would otherwise fail the control character check in note_lines.
  std::erase(text, '\r');
  std::vector<std::string> lines;
  // The <= keeps a last empty line: "a\n" gives "a" and "", and an empty text gives one empty
  // line.
  for (std::size_t begin = 0; begin <= text.size();) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

std::vector<std::string> note_lines(const Json& slate) {
  const auto it = slate.find("notes");
  if (it == slate.end() || it->is_null()) return {};
  std::vector<std::string> lines;
  if (it->is_string()) {
    lines = split_lines(it->get<std::string>());
  } else if (it->is_array()) {
    // List entries are not split, so a line break inside one is refused by the check below.
    for (const Json& line : *it) {
      if (!line.is_string()) invalid(fmt::format("notes must be texts, not {}", line.dump()));
      lines.push_back(line.get<std::string>());
    }
  } else {
    invalid(fmt::format("notes must be text or a list of texts, not {}", it->dump()));
  }
  for (const std::string& line : lines)
    if (has_control(line)) invalid("notes hold control characters, which cannot be drawn");
  return lines;
}

// Members with other names are ignored, and an empty object is a valid slate made of defaults.
Slate slate_from(const Json& value) {
  if (!value.is_object())
    invalid(fmt::format("an object with shot, version, artist, date or notes, not {}", value.dump()));
  Slate slate;
  slate.shot = text_member(value, "shot");
  slate.version = text_member(value, "version");
  slate.artist = text_member(value, "artist");
  slate.date = text_member(value, "date");
  slate.notes = note_lines(value);
  return slate;
}

}  // namespace
}  // namespace slate_text

int slate_frames(const SequenceTranscodeSettings& settings) {
  return settings.slate ? 1 : 0;
}

std::vector<std::string> slate_lines(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                                     const std::tm& today) {
  return slate_text::lines_of(sequence, settings, today);
}

// Does not look at whether a slate is set: without one it still returns the filters, so the caller
// decides. The date is the local day at the moment of this call.
std::string build_slate_filters(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings) {
  return slate_text::filters_of(slate_lines(sequence, settings, platform::local_time(std::time(nullptr))));
}

// Null means no slate, unlike an empty object, which asks for one.
std::optional<Slate> slate_of(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return slate_text::slate_from(value);
}

}  // namespace vexmoor::sequence
