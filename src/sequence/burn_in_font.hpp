#pragma once
// The font every burned-in text is drawn with, and drawtext's text values.
// The font ships beside the executable, so drawtext never asks fontconfig
// (which crashes common Windows FFmpeg builds with a cold cache) and every
// machine draws the same glyphs.
#include <filesystem>
#include <string>
#include <string_view>

namespace vexmoor::sequence {

// DejaVu Sans Mono, from Debian's fonts-dejavu-core; its licence lies beside it.
inline constexpr const char* BURN_IN_FONT_FILE_NAME = "DejaVuSansMono.ttf";

// Where the shipped font lies: beside the running executable.
std::filesystem::path burn_in_font_path();

// `fontfile=<path of the shipped font beside the executable>`, escaped for a
// filter graph option (Windows drive colons and backslashes too). Throws
// FileNotFoundFailure when the font is missing (an incomplete installation):
// a drawtext without it would fall back to fontconfig.
std::string drawtext_font_option();

// Text escaped so that drawtext draws it literally as its text= value inside
// a filter graph (: ' % \ , ; and non-ASCII as typed).
std::string drawtext_literal(std::string_view text);

// drawtext's own level only: a backslash before every backslash and percent
// sign, so its text expansion gives the text back. For pieces of a text that
// also holds %{...} sequences.
std::string drawtext_expansion_literal(std::string_view text);

// A text= value from text at drawtext's expansion level: escaped for both
// filter-graph levels, white space at either end kept (both parsers would
// trim it, which would move centred or right-aligned text).
std::string drawtext_text_value(std::string_view expansion_text);

}  // namespace vexmoor::sequence
