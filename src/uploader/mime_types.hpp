#pragma once
// The one table of MIME types the upload client knows, by file extension.
// Each upload road announces files with the whole table or with a part of
// it; a road's part is named here by its extensions, so the types are never
// written down twice.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::uploader {

struct MimeEntry {
  std::string_view extension;  // lower case, with its dot
  std::string_view type;
};

// Every row of the table.
std::span<const MimeEntry> all_mime_types();

// The extension of the file name (last path component) from its last dot on,
// lower-cased; empty when the name has no dot or its only dot comes first.
std::string file_extension(const std::string& file_path);

// A road's table: some rows of the full one.
class MimeTable {
 public:
  // Every row.
  static MimeTable full();
  // Only the rows of `extensions`; throws std::invalid_argument for an
  // extension the full table does not have.
  static MimeTable only(std::initializer_list<std::string_view> extensions);
  // Every row but those of `extensions` (which must be in the full table).
  static MimeTable without(std::initializer_list<std::string_view> extensions);

  // The type of `file_path` by its extension (case ignored);
  // "application/octet-stream" for an extension outside this table.
  std::string type_of(const std::string& file_path) const;
  std::span<const MimeEntry> rows() const { return rows_; }

 private:
  std::vector<MimeEntry> rows_;
};

}  // namespace vexmoor::uploader
