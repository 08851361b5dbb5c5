#include "jobqueue/movie_reuse.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "jobqueue/logs.hpp"
#include "platform/system.hpp"
#include "transcoder/movie_check.hpp"
#include "transcoder/probe.hpp"

namespace vexmoor::jobqueue {
namespace {

namespace fs = std::filesystem;

// What a movie is made with: the same source with the same values makes
// the same movie.
std::string movie_key(const JobData& job) {
  return fmt::format("{}|{}|{}|{}", job.preset.value_or(""), job.crf ? fmt::format("{}", *job.crf) : "",
                     job.max_width ? fmt::format("{}", *job.max_width) : "",
                     job.max_height ? fmt::format("{}", *job.max_height) : "");
}

// The key a finished movie is recorded under: what it was made with, and
// the file's size and modification time. Jobs of the same source write the
// same path, so a later job's movie (other sizes, other quality) can stand
// where this job's was; the stamp tells them apart. Empty when the file
// cannot be looked at.
std::string recorded_movie_key(const std::string& path, const std::string& key) {
  std::error_code ec;
  const fs::path movie = platform::path_from_utf8(path);
  const auto size = fs::file_size(movie, ec);
  if (ec) return {};
  const auto modified = fs::last_write_time(movie, ec);
  if (ec) return {};
  return fmt::format("{}|{}@{}", key, size, modified.time_since_epoch().count());
}

}  // namespace

Task<std::string> reusable_movie(asio::io_context& io, const JobData& job, const JobProgress& earlier) {
  std::error_code ec;
  if (earlier.movie_path.empty() || !fs::is_regular_file(platform::path_from_utf8(earlier.movie_path), ec))
    co_return std::string();
  if (earlier.movie_key != recorded_movie_key(earlier.movie_path, movie_key(job))) {
    LOG_INFO(queue_log(), "[Job {}] Encoding again: the earlier movie was made otherwise or was replaced",
             job.id);
    co_return std::string();
  }
  try {
    const transcoder::MediaMetadata source = co_await transcoder::get_media_metadata(io, job.file_path);
    co_await transcoder::check_transcoded_movie(io, earlier.movie_path, source.duration, source.fps);
  } catch (const std::exception& e) {
    LOG_INFO(queue_log(), "[Job {}] Encoding again: the earlier movie does not pass: {}", job.id, e.what());
    co_return std::string();
  }
  LOG_INFO(queue_log(), "[Job {}] Reusing the movie of an earlier attempt: {}", job.id, earlier.movie_path);
  co_return earlier.movie_path;
}

void record_movie(JobProgressStore& store, const JobData& job, const std::string& path) {
  try {
    store.record_movie(job.id, path, recorded_movie_key(path, movie_key(job)));
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "[Job {}] Movie not recorded, a retry will encode again: {}", job.id, e.what());
  }
}

}  // namespace vexmoor::jobqueue
