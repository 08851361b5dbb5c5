/*
 * Composes the drawtext filter that writes frame number, time and label on a movie. The numbers
 * are not computed here: the code emits expressions in drawtext's variable n, which drawtext
 * evaluates for each frame. All pieces are joined at the expansion level, and burn_in_drawtext
 * then escapes the whole once for the filter graph.
 */
#include "sequence/burn_in_text.hpp"

#include <fmt/format.h>

#include "sequence/burn_in_font.hpp"
#include "sequence/timecode.hpp"

namespace vexmoor::sequence {
namespace {

constexpr const char* BURN_IN_STYLE =
    ":fontsize=h/30:fontcolor=white:borderw=2:bordercolor=black:x=20:y=h-th-20";

// The timecode's own frame count: the frame count with the labels that
// drop-frame timecode skips added back (the first `drop` labels of every
// minute except each tenth), so plain division gives the fields.
std::string labelled_frames(const std::string& frames, std::int64_t rate, std::int64_t drop) {
  if (drop == 0) return frames;
  // At rate 30 and drop 2, a minute has 1798 frames and ten minutes 17982. Frame 1800 becomes
  // 1800+2*floor(1798/1798) = 1802, drawn as 00:01:00;02. Without max(), frame 17982 would get
  // floor(-2/1798) = -1 and lose two labels.
  const std::int64_t per_minute = rate * 60 - drop;
  const std::int64_t per_ten_minutes = rate * 600 - drop * 9;
  return fmt::format("({0}+{1}*floor({0}/{2})+{3}*floor(max(mod({0},{2})-{3},0)/{4}))", frames, drop * 9,
                     per_ten_minutes, drop, per_minute);
}

std::string eif_two_digits(const std::string& expression) {
  return "%{eif:" + expression + ":d:2}";
}

}  // namespace

bool draws_burn_in(const SequenceTranscodeSettings& settings) {
  return settings.burn_in_tc || settings.burn_in_timecode;
}

std::string timecode_expansion(std::int64_t first_frames, double fps) {
  const std::int64_t rate = timecode_rate(fps);
  // Two labels at rate 30, four at rate 60; zero leaves the frame count as it is.
  const std::int64_t drop = is_drop_frame_rate(fps) ? rate / 15 : 0;
  const std::string label = labelled_frames(fmt::format("({}+n)", first_frames), rate, drop);
  const std::string hours = fmt::format("mod(floor({}/{}),24)", label, rate * 3600);
  const std::string minutes = fmt::format("mod(floor({}/{}),60)", label, rate * 60);
  const std::string seconds = fmt::format("mod(floor({}/{}),60)", label, rate);
  const std::string frames = fmt::format("mod({},{})", label, rate);
  return eif_two_digits(hours) + ":" + eif_two_digits(minutes) + ":" + eif_two_digits(seconds) +
         (drop ? ";" : ":") + eif_two_digits(frames);
}

std::string burn_in_drawtext(const BurnInText& text) {
  std::string drawn = fmt::format("Frame: %{{eif:n+{}:d}} | ", text.first_number);
  drawn += text.first_timecode_frames ? timecode_expansion(*text.first_timecode_frames, text.fps)
                                      : std::string("%{pts:hms}");
  // Only the expansion escaping is added here, as drawtext_text_value below escapes the joined
  // text for the graph.
  if (text.label && !text.label->empty()) drawn += " | " + drawtext_expansion_literal(*text.label);
  return "drawtext=" + drawtext_font_option() + ":text=" + drawtext_text_value(drawn) + BURN_IN_STYLE;
}

}  // namespace vexmoor::sequence
