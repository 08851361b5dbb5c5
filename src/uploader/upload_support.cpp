/*
 * Reads loosely shaped JSON answers without letting a type error escape, and does the small file
 * chores of an upload. member_or_null is the base: first_given and listed_part look members up
 * through it, so a missing member reaches them as null. Both lookups return references, into the
 * caller's object or to a static null, so the object must outlive the result. size_on_disk blocks
 * its caller; measure_file hands it to run_blocking for coroutines.
 */
#include "uploader/upload_support.hpp"

#include <iostream>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/working_files.hpp"
#include "platform/system.hpp"
#include "uploader/media_upload.hpp"

namespace vexmoor::uploader::detail {

namespace fs = std::filesystem;

const Json& member_or_null(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

const Json& first_given(const Json& object, std::initializer_list<const char*> keys) {
  static const Json null_value;
  for (const char* key : keys) {
    const Json& value = member_or_null(object, key);
    // Only null and "" are passed over: false and 0 count as given. With keys a and b, {"a": "",
    // "b": 7} gives 7.
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
    return value;
  }
  return null_value;
}

ListedPart listed_part(const Json& entry, const char* number_key, const char* url_key, std::string_view what,
                       std::string_view failure) {
  if (!entry.is_object()) throw RuntimeFailure(fmt::format("{}: {} is not an object", failure, what));
  const Json& number = member_or_null(entry, number_key);
  // Checked as 64 bits, because the cast to int below would silently change 2147483648.
  if (!number.is_number_integer() || number.get<std::int64_t>() < INT32_MIN ||
      number.get<std::int64_t>() > INT32_MAX)
    throw RuntimeFailure(fmt::format("{}: {}.{} is not a whole number", failure, what, number_key));
  const Json& url = member_or_null(entry, url_key);
  if (!url.is_string() || url.get_ref<const std::string&>().empty())
    throw RuntimeFailure(fmt::format("{}: {}.{} is not a URL", failure, what, url_key));
  return {static_cast<int>(number.get<std::int64_t>()), url.get<std::string>()};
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
  // not_a_directory arises when a parent in the path is a plain file; the wanted file is just as
  // absent then.
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    throw FileNotFoundFailure(fmt::format("File not found: {}", path.string()));
  }
  if (error) throw RuntimeFailure(fmt::format("Cannot read {}: {}", path.string(), error.message()));
  return size;
}

Task<void> finish_thumbnail(const std::string& thumbnail, std::exception_ptr cancelled) {
  if (!thumbnail.empty()) {
    std::vector<fs::path> made{platform::path_from_utf8(thumbnail)};
    co_await remove_working_files(std::move(made));
  }
  // Comes last, since rethrowing ends the coroutine and would skip the removal. A null pointer
  // means nothing was caught.
  if (cancelled) std::rethrow_exception(cancelled);
}

Task<std::uint64_t> measure_file(const fs::path& path) {
  // The helper owns what it reads: a stop may end the awaiting coroutine first.
  const auto measure = [path] { return size_on_disk(path); };
  auto measuring = run_blocking(measure);
  co_return co_await std::move(measuring);
}

}  // namespace vexmoor::uploader::detail
