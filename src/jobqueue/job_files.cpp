/*
 * Builds the names of upload copies and picks which job files may be deleted. Clearing and
 * discarding return lists, after leaving out the paths still in use, and delete nothing
 * themselves. The start-up sweep instead lists the upload folder and passes what it finds on for
 * removal. Paths are compared as text, so one file spelled in two ways counts as two.
 */
#include "jobqueue/job_files.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/uuid.hpp"
#include "common/working_files.hpp"
#include "platform/system.hpp"
#include "transcoder/thumbnail.hpp"
#include "transcoder/video_transcode.hpp"

namespace vexmoor::jobqueue {
namespace {

namespace fs = std::filesystem;

// Looks at the direct parent only, so a file in a subfolder does not count. Normalizing removes
// "." and ".." from the text without asking the file system, and links are not resolved.
bool is_upload_copy(const std::string& path) {
  return platform::path_from_utf8(path).parent_path().lexically_normal() ==
         upload_folder().lexically_normal();
}

// The output must be exactly the path derived from the input; a movie recorded under another name,
// or none at all, is left alone.
bool is_transcoded_movie(const std::string& input, const std::optional<std::string>& output) {
  return output && *output == transcoder::transcoded_output_path(input).string();
}

// Files of the upload folder that this instance wrote (their names carry
// its prefix), that `named` (sorted) does not hold and that were last
// written before `started`. Blocking.
std::vector<fs::path> orphan_uploads(const std::vector<std::string>& named, fs::file_time_type started) {
  const std::string prefix = upload_name_prefix();
  std::vector<fs::path> orphans;
  std::error_code ec;
  fs::directory_iterator entries(upload_folder(), ec);
  // An error, such as a missing folder, ends the walk without throwing, and the orphans found so
  // far are still returned.
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const auto& entry = *entries;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || !entry.path().filename().string().starts_with(prefix) ||
        std::binary_search(named.begin(), named.end(), entry.path().string()))
      continue;
    // A file whose time cannot be read is kept.
    const auto written = entry.last_write_time(entry_ec);
    if (!entry_ec && written < started) orphans.push_back(entry.path());
  }
  return orphans;
}

// The helper owns what it reads: a stop may end this coroutine first.
Task<void> remove_orphan_uploads(std::shared_ptr<const std::vector<std::string>> named,
                                 fs::file_time_type started) {
  const auto list = [named, started] { return orphan_uploads(*named, started); };
  auto listing = run_blocking(list);
  // Named first: g++ 12 may destroy a temporary made inside a co_await twice.
  std::vector<fs::path> orphans = co_await std::move(listing);
  co_await remove_working_files(std::move(orphans));
}

}  // namespace

fs::path upload_folder() {
  return fs::temp_directory_path() / "vexmoor_uploads";
}

fs::path create_upload_folder() {
  fs::path folder = upload_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder;
}

std::string upload_name_prefix() {
  // FNV-1a: stable across runs and builds, unlike std::hash.
  std::uint64_t hash = 14695981039346656037ull;
  // The bytes are taken as unsigned because a negative char would be sign-extended and flip the
  // hash's upper bits, giving another prefix where char is signed.
  for (const unsigned char c : platform::vexmoor_dir().string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Padding to 16 digits keeps every prefix the same length, so none can be the start of another.
  return fmt::format("{:016x}_", hash);
}

fs::path new_upload_copy_path(const std::string& extension) {
  return create_upload_folder() / platform::path_from_utf8(upload_name_prefix() + uuid4_hex() + extension);
}

void FilesInUse::add(const std::string& input, const std::optional<std::string>& output, bool finished) {
  paths_.insert(input);
  if (output) paths_.insert(*output);
  // A finished job has nothing more to write, so just its recorded paths are held, not the derived
  // ones.
  if (finished) return;
  const std::string movie = transcoder::transcoded_output_path(input).string();
  paths_.insert(movie);
  paths_.insert(transcoder::default_thumbnail_path(movie));
  paths_.insert(transcoder::default_thumbnail_path(input));
}

std::vector<fs::path> files_to_clear(const std::vector<JobStore::RowFiles>& rows, FilesInUse in_use) {
  // Unfinished rows are entered first, in a pass of their own: a queued job late in the list may
  // share its input or movie path with a finished one near the top, and that file must stay.
  for (const auto& row : rows) {
    if (!row.finished) in_use.add(row.file_path, row.output_path, false);
  }
  std::vector<fs::path> doomed;
  const auto doom = [&](const std::string& path) {
    // Claiming both tests and records the path, so two finished jobs with the same input yield it
    // once. The set is this function's own copy, and the caller's stays as it was.
    if (in_use.claim(path)) doomed.push_back(platform::path_from_utf8(path));
  };
  for (const auto& row : rows) {
    if (!row.finished) continue;
    if (is_upload_copy(row.file_path)) doom(row.file_path);
    if (is_transcoded_movie(row.file_path, row.output_path)) doom(*row.output_path);
  }
  return doomed;
}

std::vector<fs::path> files_to_discard(const std::string& output, const FilesInUse& in_use) {
  if (output.empty() || in_use.contains(output)) return {};
  return {platform::path_from_utf8(output)};
}

Task<void> sweep_upload_copies(std::vector<std::string> inputs) {
  // The orphan search looks names up by binary search, which needs this order.
  std::sort(inputs.begin(), inputs.end());
  // Taken now, before the sweep's task runs.
  const auto started = fs::file_time_type::clock::now();
  return remove_orphan_uploads(std::make_shared<const std::vector<std::string>>(std::move(inputs)), started);
}

}  // namespace vexmoor::jobqueue
