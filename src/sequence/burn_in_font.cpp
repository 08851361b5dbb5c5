/*
 * Builds the font and text options of a drawtext filter, adding one layer of escaping for each
 * parser that will read them. Literal text goes through drawtext_expansion_literal first and
 * drawtext_text_value second. That order matters: the filter-graph parsers strip their layers
 * before drawtext expands what is left.
 */
#include "sequence/burn_in_font.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "platform/narrow_paths.hpp"
#include "platform/system.hpp"
#include "sequence/filter_graph.hpp"

namespace vexmoor::sequence {
namespace {

bool is_trimmed_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A backslash for each filter-graph level before every character: what
// survives the parsers' trimming at the ends of a value.
std::string kept_blanks(std::string_view blanks) {
  // Each blank becomes three backslashes and itself: the first parser leaves one backslash and the
  // blank, the second the blank alone.
  std::string out;
  for (char c : blanks) {
    out += R"(\\\)";
    out += c;
  }
  return out;
}

}  // namespace

std::filesystem::path burn_in_font_path() {
  return platform::executable_dir() / BURN_IN_FONT_FILE_NAME;
}

std::string drawtext_font_option() {
  const std::filesystem::path font = burn_in_font_path();
  std::error_code ec;
  // With an error_code a failed lookup gives false, so it ends in the same exception as a missing
  // font.
  if (!std::filesystem::is_regular_file(font, ec))
    throw FileNotFoundFailure(
        fmt::format("Burn-in font not found: {} (it ships beside the executable)", platform::utf8_of(font)));
  return "fontfile=" + escape_filter_value(platform::path_for_narrow_open(font));
}

std::string drawtext_expansion_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%') out += '\\';
    out += c;
  }
  return out;
}

std::string drawtext_text_value(std::string_view expansion_text) {
  std::size_t begin = 0;
  while (begin < expansion_text.size() && is_trimmed_blank(expansion_text[begin])) ++begin;
  // The scan stops at begin, so a text of blanks only is written once, by the first kept_blanks
  // call.
  std::size_t end = expansion_text.size();
  while (end > begin && is_trimmed_blank(expansion_text[end - 1])) --end;
  return kept_blanks(expansion_text.substr(0, begin)) +
         escape_filter_value(expansion_text.substr(begin, end - begin)) +
         kept_blanks(expansion_text.substr(end));
}

std::string drawtext_literal(std::string_view text) {
  return drawtext_text_value(drawtext_expansion_literal(text));
}

}  // namespace vexmoor::sequence
