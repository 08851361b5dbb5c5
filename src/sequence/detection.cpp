#include "sequence/detection.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform/system.hpp"
#include "sequence/logs.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;

// Longer digit runs could overflow a frame number (and last - first + 1).
constexpr std::size_t MAX_FRAME_DIGITS = 18;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

template <std::size_t N>
bool contains(const std::string_view (&set)[N], std::string_view value) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

bool is_image_format(std::string_view ext) {
  return contains(LINEAR_FORMATS, ext) || contains(LOG_FORMATS, ext) || contains(STANDARD_FORMATS, ext);
}

// FFmpeg's image2 pattern reads "%" as the start of a field; "%%" is a literal one.
std::string escape_percent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Absolute and lexically normal, without a trailing separator ("x/" names x).
// Symbolic links stay as they are; an empty path is the current folder.
fs::path absolute_normal(const fs::path& path) {
  fs::path out = fs::absolute(path.empty() ? fs::path(".") : path).lexically_normal();
  while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// One regular file of a folder (symbolic links count as what they point to).
struct ListedFile {
  std::string name;
  std::optional<FrameName> frame;
};

// A folder's regular files sorted by name (byte order, which is character-code
// order for UTF-8 names), each split once. Every detection lists a folder once.
struct Listing {
  std::string folder_prefix;  // the folder with a trailing separator
  std::vector<ListedFile> files;

  std::string path_of(const ListedFile& file) const { return folder_prefix + file.name; }
};

Listing list_folder(const fs::path& directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    // A link that cannot be followed is not a frame; it does not fail the listing.
    std::error_code ec;
    if (entry.is_regular_file(ec)) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  Listing listing{(directory / "").string(), {}};
  listing.files.reserve(names.size());
  for (std::string& name : names) {
    std::optional<FrameName> frame = parse_frame_number(name);
    listing.files.push_back({std::move(name), std::move(frame)});
  }
  return listing;
}

// Frames belong together when prefix, post-frame text and the extension as
// written on disk agree (what FFmpeg's pattern can read on a case-sensitive
// file system).
std::string group_key(const FrameName& frame) {
  std::string key;
  key.reserve(frame.prefix.size() + frame.post.size() + frame.extension_as_written.size() + 2);
  key += frame.prefix;
  key += '\0';
  key += frame.post;
  key += '\0';
  key += frame.extension_as_written;
  return key;
}

// The frame files of a listing grouped by key; each group's members are
// indices into the listing in name order, groups in order of first name.
using Groups = std::vector<std::vector<std::size_t>>;

Groups group_frames(const Listing& listing) {
  const std::vector<ListedFile>& files = listing.files;
  Groups groups;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].frame) continue;
    const auto [it, added] = index.try_emplace(group_key(*files[i].frame), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

bool audio_extension(std::string_view name, std::string& format) {
  // Dots at the start of a name (hidden files) do not open an extension.
  const std::size_t start = name.find_first_not_of('.');
  if (start == std::string_view::npos) return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return false;
  const std::string ext = ascii_lower(name.substr(dot));
  if (!contains(AUDIO_FORMATS, ext)) return false;
  format = ext.substr(1);
  return true;
}

std::vector<AudioTrack> audio_in(const Listing& listing) {
  std::vector<AudioTrack> tracks;
  std::string format;
  for (const ListedFile& file : listing.files) {
    if (!audio_extension(file.name, format)) continue;
    std::string path = listing.path_of(file);
    const auto size = static_cast<std::int64_t>(fs::file_size(platform::path_from_utf8(path)));
    tracks.push_back({std::move(path), format, size});
  }
  return tracks;
}

// Appends the numbers strictly between `from` and `to` to the range's missing
// list (up to MISSING_KEPT) and counts all of them.
void add_missing(FrameRange& range, std::int64_t from, std::int64_t to) {
  if (to - from <= 1) return;
  range.missing_count += to - from - 1;
  for (std::int64_t n = from + 1; n < to && range.missing.size() < MISSING_KEPT; ++n)
    range.missing.push_back(n);
}

int decimal_digits(std::int64_t number) {
  return static_cast<int>(std::to_string(number).size());
}

// Numbers zero-padded to a width W whose later frames simply have more
// digits (s.01 ... s.100): "%0Wd" reads every one of them, where "%d" would
// look for s.1. Nothing when the names do not follow that rule.
std::optional<int> outgrown_padding(const std::vector<ListedFile>& files,
                                    const std::vector<std::size_t>& members) {
  int width = INT32_MAX;
  for (std::size_t i : members) width = std::min(width, files[i].frame->padding);
  bool padded = false;
  for (std::size_t i : members) {
    const FrameName& frame = *files[i].frame;
    if (frame.padding == width) {
      padded = padded || decimal_digits(frame.number) < width;
    } else if (frame.padding != decimal_digits(frame.number)) {
      return std::nullopt;  // a longer number written with leading zeros
    }
  }
  return padded ? std::optional<int>(width) : std::nullopt;
}

// The sequence made of one group of a listing; `start` is the frame that
// detection started from, whose padding a padded pattern takes.
SequenceInfo build_sequence(const fs::path& directory, const Listing& listing,
                            const std::vector<std::size_t>& members, const FrameName& start) {
  const std::vector<ListedFile>& files = listing.files;
  SequenceInfo info;
  info.directory = directory.string();
  info.prefix = start.prefix;
  info.suffix = start.extension;

  // Members are in name order, so a stable sort keeps equal numbers in path order.
  std::vector<std::size_t> order = members;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return files[a].frame->number < files[b].frame->number;
  });

  info.frames.reserve(order.size());
  for (std::size_t i : order) {
    info.frames.push_back({files[i].frame->number, listing.path_of(files[i])});
    info.total_size +=
        static_cast<std::int64_t>(fs::file_size(platform::path_from_utf8(info.frames.back().path)));
  }

  FrameRange& range = info.frame_range;
  range.first = info.frames.front().number;
  range.last = info.frames.back().number;
  range.count = static_cast<std::int64_t>(info.frames.size());
  for (std::size_t i = 1; i < info.frames.size(); ++i)
    add_missing(range, info.frames[i - 1].number, info.frames[i].number);

  // Same name length for first and last frame means the numbers are padded.
  std::string field;
  if (files[order.front()].name.size() != files[order.back()].name.size()) {
    if (const std::optional<int> width = outgrown_padding(files, order)) {
      field = "%0" + std::to_string(*width) + "d";
      range.padding = *width;
    } else {
      field = "%d";
      range.padding = static_cast<int>(std::to_string(range.last).size());
    }
  } else {
    field = "%0" + std::to_string(start.padding) + "d";
    range.padding = start.padding;
  }
  info.padding = range.padding;
  info.pattern =
      escape_percent(start.prefix) + field + escape_percent(start.post) + start.extension_as_written;
  info.pattern_abs =
      (platform::path_from_utf8(escape_percent(info.directory)) / platform::path_from_utf8(info.pattern))
          .string();

  info.is_linear = contains(LINEAR_FORMATS, info.suffix);
  info.is_log = contains(LOG_FORMATS, info.suffix);
  info.color_space = info.is_linear ? "linear" : info.is_log ? "log" : "srgb";
  info.audio_tracks = audio_in(listing);
  info.sample_path = info.frames.front().path;

  LOG_INFO(sequence_log(), "Detected sequence: {} [{}-{}] ({} frames, {} missing) color={}", info.pattern,
           range.first, range.last, range.count, range.missing_count, info.color_space);
  return info;
}

std::optional<SequenceInfo> detect_sequence_from_file(const fs::path& file_path) {
  const std::optional<FrameName> start = parse_frame_number(file_path.filename().string());
  if (!start) return std::nullopt;
  const fs::path directory = file_path.parent_path();
  const Listing listing = list_folder(directory);
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < listing.files.size(); ++i) {
    const std::optional<FrameName>& frame = listing.files[i].frame;
    if (frame && frame->prefix == start->prefix && frame->post == start->post &&
        frame->extension_as_written == start->extension_as_written) {
      members.push_back(i);
    }
  }
  if (members.empty()) return std::nullopt;
  return build_sequence(directory, listing, members, *start);
}

// The sequence holding the first frame-like name that has a sibling.
std::optional<SequenceInfo> detect_sequence_in_directory(const fs::path& directory) {
  const Listing listing = list_folder(directory);
  const Groups groups = group_frames(listing);
  for (const std::vector<std::size_t>& members : groups) {
    // Groups come in order of their first name, and that name starts the detection.
    if (members.size() > 1)
      return build_sequence(directory, listing, members, *listing.files[members.front()].frame);
  }
  return std::nullopt;
}

}  // namespace

std::optional<FrameName> parse_frame_number(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == filename.size()) return std::nullopt;
  FrameName frame;
  frame.extension_as_written = std::string(filename.substr(dot));
  frame.extension = ascii_lower(frame.extension_as_written);
  if (!is_image_format(frame.extension)) return std::nullopt;

  const std::string_view stem = filename.substr(0, dot);
  std::size_t run_end = stem.size();
  while (run_end > 0 && !is_digit(stem[run_end - 1])) --run_end;
  if (run_end == 0) return std::nullopt;
  std::size_t run_begin = run_end;
  while (run_begin > 0 && is_digit(stem[run_begin - 1])) --run_begin;
  const std::size_t digits = run_end - run_begin;
  if (digits > MAX_FRAME_DIGITS) return std::nullopt;

  for (std::size_t i = run_begin; i < run_end; ++i) frame.number = frame.number * 10 + (stem[i] - '0');
  frame.padding = static_cast<int>(digits);
  frame.prefix = std::string(stem.substr(0, run_begin));
  frame.post = std::string(stem.substr(run_end));
  return frame;
}

std::optional<SequenceInfo> detect_sequence(const fs::path& path) {
  const fs::path target = absolute_normal(path);
  if (fs::is_directory(target)) return detect_sequence_in_directory(target);
  if (fs::is_regular_file(target)) return detect_sequence_from_file(target);
  LOG_WARNING(sequence_log(), "Path does not exist: {}", target.string());
  return std::nullopt;
}

std::vector<SequenceInfo> detect_all_sequences(const fs::path& directory) {
  const fs::path folder = absolute_normal(directory);
  std::vector<SequenceInfo> sequences;
  if (!fs::is_directory(folder)) return sequences;
  const Listing listing = list_folder(folder);
  const Groups groups = group_frames(listing);
  for (const std::vector<std::size_t>& members : groups) {
    if (members.size() > 1) {
      sequences.push_back(build_sequence(folder, listing, members, *listing.files[members.front()].frame));
    }
  }
  LOG_INFO(sequence_log(), "Found {} sequence(s) in {}", sequences.size(), folder.string());
  return sequences;
}

std::vector<AudioTrack> find_audio_tracks(const fs::path& directory) {
  return audio_in(list_folder(absolute_normal(directory)));
}

}  // namespace vexmoor::sequence
