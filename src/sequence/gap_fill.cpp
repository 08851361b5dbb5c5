#include "sequence/gap_fill.hpp"

#include <algorithm>

#include "common/uuid.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;

// Frames of the range [start, end], first of each number (frames are sorted
// by number, equal numbers in path order).
std::vector<const Frame*> frames_in_range(const SequenceInfo& sequence, std::int64_t start,
                                          std::int64_t end) {
  std::vector<const Frame*> in_range;
  const auto& frames = sequence.frames;
  auto it = std::lower_bound(frames.begin(), frames.end(), start,
                             [](const Frame& f, std::int64_t n) { return f.number < n; });
  for (; it != frames.end() && it->number <= end; ++it) {
    if (in_range.empty() || in_range.back()->number != it->number) in_range.push_back(&*it);
  }
  return in_range;
}

// Where a frame file's link points: absolute, so the folder can live anywhere.
void link_frame(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (!ec) return;
  // File systems without symbolic links still give a correct movie.
  fs::copy_file(target, link);
}

}  // namespace

bool range_has_gaps(const SequenceInfo& sequence, std::int64_t start, std::int64_t end) {
  end = std::min(end, sequence.frame_range.last);
  if (!sequence.frame_range.has_gaps() || end < start) return false;
  const auto present = frames_in_range(sequence, start, end);
  return !present.empty() && static_cast<std::int64_t>(present.size()) < end - start + 1;
}

GapFill GapFill::create(const SequenceInfo& sequence, std::int64_t start, std::int64_t end) {
  end = std::min(end, sequence.frame_range.last);
  const auto present = frames_in_range(sequence, start, end);
  const std::string extension =
      present.empty() ? sequence.suffix : fs::path(present.front()->path).extension().string();
  fs::path folder = fs::temp_directory_path() / ("vexmoor_sequence_" + uuid4_hex().substr(0, 12));
  fs::create_directories(folder);
  GapFill fill(folder, extension, 0);
  std::size_t next = 0;
  const Frame* held = present.empty() ? nullptr : present.front();
  for (std::int64_t number = start; number <= end && held != nullptr; ++number) {
    const fs::path link = folder / (std::to_string(number) + extension);
    if (next < present.size() && present[next]->number == number) {
      held = present[next++];
    } else {
      ++fill.held_;
    }
    link_frame(held->path, link);
  }
  return fill;
}

GapFill::GapFill(GapFill&& other) noexcept
    : folder_(std::move(other.folder_)), extension_(std::move(other.extension_)), held_(other.held_) {
  other.folder_.clear();
}

GapFill::~GapFill() {
  remove();
}

std::string GapFill::pattern() const {
  // A percent sign in the temporary folder's path must reach FFmpeg literally.
  std::string folder;
  for (char c : folder_.string()) {
    if (c == '%') folder.push_back('%');
    folder.push_back(c);
  }
  return (fs::path(folder) / ("%d" + extension_)).string();
}

void GapFill::remove() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
  folder_.clear();
}

}  // namespace vexmoor::sequence
