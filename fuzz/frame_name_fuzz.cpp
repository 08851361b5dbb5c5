// Frame names of image sequences. Each input line is a file name: parsed on
// its own (its pieces must spell the name again), then, when it can be a
// file name, created as an empty file in a fresh folder so that detection
// runs over the whole listing and its sequences keep their invariants.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "sequence/detection.hpp"

namespace {

using namespace vexmoor;
namespace fs = std::filesystem;

// Splits the input at newlines and puts each piece through check_name, which needs no files. Up to
// MAX_FILES usable names then become files in one folder, and check_sequence tests what detection
// returns for that folder and for its first name. The folder path is shared by all calls, so it is
// cleared before and after use. A broken rule aborts through fuzz::fail, so the checks return
// nothing.
constexpr std::size_t MAX_FILES = 32;

// Changes ASCII letters only, whatever the locale; other bytes, including those of multi-byte
// characters, pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check_name(std::string_view name) {
  const auto frame = sequence::parse_frame_number(name);
  if (!frame) return;
  const std::size_t digits_at = frame->prefix.size();
  const std::size_t digits = static_cast<std::size_t>(frame->padding);
  // Must come before the substr below, which throws when its start lies past the end of the name.
  if (digits == 0 || name.size() < digits_at + digits) fuzz::fail("frame number missing from the name");
  const std::string_view written = name.substr(digits_at, digits);
  std::string expected = std::to_string(frame->number);
  if (frame->number < 0) fuzz::fail("negative frame number");
  // to_string drops leading zeros, so they are put back: number 42 with padding 4 becomes "0042".
  if (expected.size() < digits) expected.insert(0, digits - expected.size(), '0');
  if (written != expected) fuzz::fail("frame number differs from its digits");
  if (std::string(name) != frame->prefix + std::string(written) + frame->post + frame->extension_as_written)
    fuzz::fail("pieces do not spell the name");
  if (std::any_of(frame->post.begin(), frame->post.end(), [](char c) { return c >= '0' && c <= '9'; }))
    fuzz::fail("digit after the frame number");
  if (frame->extension != lower(frame->extension_as_written)) fuzz::fail("extension not the lower-case form");
}

// A slash would make the name a path, a NUL byte would cut it short in system calls, and "." and
// ".." are folders. 200 bytes stays below the usual 255-byte limit for a name.
bool usable_file_name(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void check_sequence(const sequence::SequenceInfo& info) {
  const auto& range = info.frame_range;
  if (info.frames.empty()) fuzz::fail("sequence without frames");
  // Equal neighbours pass, because is_sorted fails only when a later number is smaller.
  if (!std::is_sorted(info.frames.begin(), info.frames.end(),
                      [](const auto& a, const auto& b) { return a.number < b.number; }))
    fuzz::fail("frames not in number order");
  if (range.first != info.frames.front().number || range.last != info.frames.back().number)
    fuzz::fail("range does not match the frames");
  if (range.count != static_cast<std::int64_t>(info.frames.size())) fuzz::fail("count differs from frames");
  // The list may be shorter than missing_count, as it holds at most MISSING_KEPT entries, but
  // never longer.
  if (range.missing_count < 0 || range.missing.size() > sequence::MISSING_KEPT ||
      static_cast<std::int64_t>(range.missing.size()) > range.missing_count)
    fuzz::fail("missing list out of bounds");
  if (range.padding < 1 || info.pattern.empty()) fuzz::fail("no usable pattern");
  (void)info.to_dict().dump(-1, ' ', false, sequence::Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folder_base = fuzz::prepare_process() / "frames";
  std::vector<std::string> names;
  std::string_view input = fuzz::as_text(data, size);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view name = input.substr(0, end);
    check_name(name);
    if (usable_file_name(name) && names.size() < MAX_FILES) names.emplace_back(name);
    // For "a\nb" the first pass removes two bytes and leaves "b"; the second finds no newline and
    // removes the rest, which ends the loop.
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  if (names.empty()) return 0;

  std::error_code ec;
  fs::remove_all(folder_base, ec);
  fs::create_directories(folder_base);
  // A repeated name rewrites the same file, so the folder can hold fewer files than names has
  // entries.
  for (const auto& name : names) std::ofstream(folder_base / name) << 'x';

  for (const auto& found : sequence::detect_all_sequences(folder_base)) check_sequence(found);
  if (auto found = sequence::detect_sequence(folder_base)) check_sequence(*found);
  if (auto found = sequence::detect_sequence(folder_base / names.front())) check_sequence(*found);
  fs::remove_all(folder_base, ec);
  return 0;
}
