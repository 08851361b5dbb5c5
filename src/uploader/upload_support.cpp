#include "uploader/upload_support.hpp"

#include <iostream>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/working_files.hpp"
#include "uploader/media_upload.hpp"

namespace vexmoor::uploader::detail {

namespace fs = std::filesystem;

const Json& member_or_null(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string shown(const Json& value) {
  return value.is_null() ? "None" : id_text(value);
}

void say(std::string_view line) {
  std::cout << line << std::endl;
}

std::uint64_t size_on_disk(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    throw FileNotFoundFailure(fmt::format("File not found: {}", path.string()));
  }
  if (error) throw RuntimeFailure(fmt::format("Cannot read {}: {}", path.string(), error.message()));
  return size;
}

Task<void> finish_thumbnail(const std::string& thumbnail, std::exception_ptr cancelled) {
  if (!thumbnail.empty()) {
    std::vector<fs::path> made{thumbnail};
    co_await remove_working_files(std::move(made));
  }
  if (cancelled) std::rethrow_exception(cancelled);
}

Task<std::uint64_t> measure_file(const fs::path& path) {
  // The helper owns what it reads: a stop may end the awaiting coroutine first.
  const auto measure = [path] { return size_on_disk(path); };
  auto measuring = run_blocking(measure);
  co_return co_await std::move(measuring);
}

}  // namespace vexmoor::uploader::detail
