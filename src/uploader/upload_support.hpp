#pragma once
// Small helpers shared by the upload roads (inside the uploader only): reading
// answers of the media service, messages on standard output, file sizes.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/asio.hpp"

namespace vexmoor::uploader::detail {

using Json = nlohmann::ordered_json;

// The member `key` of a JSON object; null when absent or not an object.
const Json& member_or_null(const Json& object, const char* key);

// The first of `keys` that the service really gave: absent members, nulls
// and empty texts count as not given. Null when none was.
const Json& first_given(const Json& object, std::initializer_list<const char*> keys);

// One entry of a part list: its part number and URL. A member of the wrong
// type, or a missing one, fails with RuntimeFailure "{failure}: {what} ..."
// naming the key, instead of escaping as a JSON type error.
struct ListedPart {
  int part_number = 0;
  std::string url;
};
ListedPart listed_part(const Json& entry, const char* number_key, const char* url_key, std::string_view what,
                       std::string_view failure);

// Text for messages: "None" where the service gave nothing.
std::string shown(const Json& value);

// One message line on standard output (the older roads do not log).
void say(std::string_view line);

// The file's size now; FileNotFoundFailure when it is missing, RuntimeFailure
// when it cannot be examined. Blocking.
std::uint64_t size_on_disk(const std::filesystem::path& path);

// The end of an upload's thumbnail step: the thumbnail (made for this upload
// alone) is deleted once its upload was tried, whatever the outcome; then a
// withdrawal caught during the step is passed on.
Task<void> finish_thumbnail(const std::string& thumbnail, std::exception_ptr cancelled);

// size_on_disk off the loop. `path` must outlive the wait.
Task<std::uint64_t> measure_file(const std::filesystem::path& path);

}  // namespace vexmoor::uploader::detail
