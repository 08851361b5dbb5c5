/*
 * Works out which numbers of a frame range have a file, which frame stands in for each number that
 * has none, and builds the folder of links FFmpeg counts through. The range functions first clamp
 * `end` to the sequence's last frame and leave `start` as given. count_range feeds
 * needs_frame_links, and movie_frames gives link_frames its list, so what is linked follows the
 * same hold rule as what is shown. WorkFolder owns a temporary folder on disk and passes that
 * ownership on only by move.
 */
#include "sequence/gap_fill.hpp"

#include <algorithm>

#include <fmt/printf.h>

#include "common/uuid.hpp"
#include "platform/system.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;

// Frames of the range [start, end], first of each number (frames are sorted
// by number, equal numbers in path order).
std::vector<const Frame*> frames_in_range(const SequenceInfo& sequence, std::int64_t start,
                                          std::int64_t end) {
  // The pointers lead into sequence.frames, so they hold only while that vector lives unchanged.
  // The binary search relies on its sort order.
  std::vector<const Frame*> in_range;
  const auto& frames = sequence.frames;
  auto it = std::lower_bound(frames.begin(), frames.end(), start,
                             [](const Frame& f, std::int64_t n) { return f.number < n; });
  for (; it != frames.end() && it->number <= end; ++it) {
    // Equal numbers are neighbours, so comparing with the last one kept is enough: 5, 5, 6 gives
    // the first 5 and then 6.
    if (in_range.empty() || in_range.back()->number != it->number) in_range.push_back(&*it);
  }
  return in_range;
}

// Where a frame file's link points: absolute, so the folder can live anywhere.
void link_frame(const fs::path& target, const fs::path& link) {
  // The error_code form keeps a refused link from throwing; copy_file below does throw, so a frame
  // that can be neither linked nor copied ends the run.
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (!ec) return;
  // File systems without symbolic links still give a correct movie.
  fs::copy_file(target, link);
}

// A percent sign in the folder's path must reach FFmpeg literally.
std::string pattern_in(const fs::path& folder, const std::string& extension) {
  // In a frame pattern "%%" stands for one percent sign: folder "/a%b" with ".exr" becomes
  // "/a%%b/%d.exr".
  std::string escaped;
  for (char c : folder.string()) {
    if (c == '%') escaped.push_back('%');
    escaped.push_back(c);
  }
  return (platform::path_from_utf8(escaped) / platform::path_from_utf8("%d" + extension)).string();
}

constexpr std::size_t CANCEL_CHECK_EVERY = 256;

}  // namespace

RangeCount count_range(const SequenceInfo& sequence, std::int64_t start, std::int64_t end) {
  end = std::min(end, sequence.frame_range.last);
  RangeCount count;
  if (end < start) return count;
  // Without a frame list (a sequence made by hand) every number counts as present.
  if (sequence.frames.empty()) return {end - start + 1, 0};
  count.present = static_cast<std::int64_t>(frames_in_range(sequence, start, end).size());
  // With nothing present, missing stays 0 as well, so needs_frame_links does not ask for links
  // when there is no frame to hold.
  if (count.present == 0) return count;
  count.missing = end - start + 1 - count.present;
  return count;
}

bool needs_frame_links(const SequenceInfo& sequence, std::int64_t start, std::int64_t end) {
  end = std::min(end, sequence.frame_range.last);
  if (end < start || sequence.frames.empty()) return false;
  // Tested on the clamped end and before the gap test: numbers this high need renumbering even
  // when none is missing.
  if (end > MAX_START_NUMBER) return true;
  return sequence.frame_range.has_gaps() && count_range(sequence, start, end).missing > 0;
}

std::vector<Frame> movie_frames(const SequenceInfo& sequence, std::int64_t start, std::int64_t end) {
  end = std::min(end, sequence.frame_range.last);
  std::vector<Frame> shown;
  if (end < start) return shown;
  shown.reserve(static_cast<std::size_t>(end - start + 1));
  if (sequence.frames.empty()) {
    for (std::int64_t number = start; number <= end; ++number)
      shown.push_back({number, fmt::sprintf(sequence.pattern_abs, number)});
    return shown;
  }
  // Walks the numbers and the present frames side by side. Frames 1, 2, 5 over 1 to 5 give 1, 2,
  // 2, 2, 5; a lone frame 3 over 1 to 3 gives 3, 3, 3, since `held` starts at the first present
  // frame.
  const auto present = frames_in_range(sequence, start, end);
  if (present.empty()) return shown;
  std::size_t next = 0;
  const Frame* held = present.front();
  for (std::int64_t number = start; number <= end; ++number) {
    if (next < present.size() && present[next]->number == number) held = present[next++];
    // Stores the held frame's own number, not the movie's; link_frames compares the two to count
    // held frames.
    shown.push_back({held->number, held->path});
  }
  return shown;
}

WorkFolder WorkFolder::create() {
  fs::path folder = fs::temp_directory_path() / ("vexmoor_sequence_" + uuid4_hex().substr(0, 12));
  fs::create_directories(folder);
  return WorkFolder(std::move(folder));
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept : folder_(std::move(other.folder_)) {
  // A moved-from path has an unspecified value; cleared, it keeps the destructor of `other` from
  // deleting the folder that now belongs here.
  other.folder_.clear();
}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
  // Without this test, assigning an object to itself would delete its own folder.
  if (this != &other) {
    remove();
    folder_ = std::move(other.folder_);
    other.folder_.clear();
  }
  return *this;
}

WorkFolder::~WorkFolder() {
  remove();
}

// remove_all deletes symbolic links themselves, not the frames they point at. Errors are ignored,
// as the destructor must not throw, and the cleared path makes a second call do nothing.
void WorkFolder::remove() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
  folder_.clear();
}

FrameLinks link_frames(const SequenceInfo& sequence, std::int64_t start, std::int64_t end,
                       const fs::path& folder, const std::atomic<bool>& cancelled) {
  end = std::min(end, sequence.frame_range.last);
  // Links only point at frames found on disk.
  const std::vector<Frame> shown =
      sequence.frames.empty() ? std::vector<Frame>{} : movie_frames(sequence, start, end);
  // One pattern serves the whole folder, so each link takes the extension of the first shown
  // frame.
  const std::string extension =
      shown.empty() ? sequence.suffix : platform::path_from_utf8(shown.front().path).extension().string();
  fs::create_directories(folder);
  FrameLinks links;
  links.pattern = pattern_in(folder, extension);
  // Frames 3000000000 to 3000000010 become links 0 to 10 with first_number 0; below the limit the
  // offset is 0 and links keep the frames' numbers.
  const std::int64_t offset = end > MAX_START_NUMBER ? start : 0;
  links.first_number = start - offset;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Reads the flag at links 0, 256, 512 and so on. The links already made stay in `folder` for
    // its owner to delete.
    if (i % CANCEL_CHECK_EVERY == 0 && cancelled.load()) throw LinkingCancelled();
    const std::int64_t number = start + static_cast<std::int64_t>(i);
    if (shown[i].number != number) ++links.held;
    link_frame(shown[i].path, folder / platform::path_from_utf8(std::to_string(number - offset) + extension));
  }
  return links;
}

}  // namespace vexmoor::sequence
