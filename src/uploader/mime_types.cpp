/*
 * Maps a file's extension to the MIME type announced for it on upload. One constant array holds
 * the rows, and a MimeTable is a copy of some or all of them, picked by extension when it is
 * built. Lookups go through file_extension, which lower-cases what it finds, so matching is a
 * plain comparison against the lower-case rows. An extension asked for while building a table must
 * exist in the array, while an unknown one met in a lookup falls back to a generic type.
 */
#include "uploader/mime_types.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <stdexcept>

namespace vexmoor::uploader {
namespace {

// Extensions must stay lower case with their dot, since lookups compare exactly. The array size
// has to change along with the rows.
constexpr std::array<MimeEntry, 24> MIME_TYPES{{
    {".mp4", "video/mp4"},        {".mov", "video/quicktime"},   {".avi", "video/x-msvideo"},
    {".mkv", "video/x-matroska"}, {".webm", "video/webm"},       {".m4v", "video/x-m4v"},
    {".mpg", "video/mpeg"},       {".mpeg", "video/mpeg"},       {".wmv", "video/x-ms-wmv"},
    {".flv", "video/x-flv"},      {".3gp", "video/3gpp"},        {".mxf", "application/mxf"},
    {".ts", "video/mp2t"},        {".prores", "video/x-prores"}, {".mts", "video/mp2t"},
    {".vob", "video/dvd"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".png", "image/png"},        {".gif", "image/gif"},         {".webp", "image/webp"},
    {".bmp", "image/bmp"},        {".tiff", "image/tiff"},       {".svg", "image/svg+xml"},
}};

bool known(std::string_view extension) {
  return std::any_of(MIME_TYPES.begin(), MIME_TYPES.end(),
                     [&](const MimeEntry& entry) { return entry.extension == extension; });
}

void check_known(std::initializer_list<std::string_view> extensions) {
  for (const std::string_view extension : extensions) {
    if (!known(extension)) throw std::invalid_argument("no MIME type for " + std::string(extension));
  }
}

bool listed(std::initializer_list<std::string_view> extensions, std::string_view extension) {
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

}  // namespace

std::span<const MimeEntry> all_mime_types() {
  return MIME_TYPES;
}

std::string file_extension(const std::string& file_path) {
  // Only the last path component is searched, so a dot in a directory name does not count:
  // "/a.b/clip" has no extension.
  const std::string name = platform::path_from_utf8(file_path).filename().string();
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".mp4" gives empty text, "a.tar.gz" gives
  // ".gz".
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

MimeTable MimeTable::full() {
  MimeTable table;
  table.rows_.assign(MIME_TYPES.begin(), MIME_TYPES.end());
  return table;
}

MimeTable MimeTable::only(std::initializer_list<std::string_view> extensions) {
  // A mistyped extension throws here instead of silently leaving its row out of the table.
  check_known(extensions);
  MimeTable table;
  // Rows keep the order of the full table, and naming an extension twice still gives one row.
  std::copy_if(MIME_TYPES.begin(), MIME_TYPES.end(), std::back_inserter(table.rows_),
               [&](const MimeEntry& entry) { return listed(extensions, entry.extension); });
  return table;
}

MimeTable MimeTable::without(std::initializer_list<std::string_view> extensions) {
  check_known(extensions);
  MimeTable table;
  std::copy_if(MIME_TYPES.begin(), MIME_TYPES.end(), std::back_inserter(table.rows_),
               [&](const MimeEntry& entry) { return !listed(extensions, entry.extension); });
  return table;
}

std::string MimeTable::type_of(const std::string& file_path) const {
  const std::string extension = file_extension(file_path);
  if (!extension.empty()) {
    for (const MimeEntry& entry : rows_) {
      if (entry.extension == extension) return std::string(entry.type);
    }
  }
  return "application/octet-stream";
}

}  // namespace vexmoor::uploader
