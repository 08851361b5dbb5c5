#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <system_error>

#include "api/logs.hpp"
#include "api/multipart.hpp"
#include "api/routes.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "jobqueue/job_files.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

namespace vexmoor::api {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr std::size_t READ_CHUNK = 64 * 1024;
// File bytes are handed to the disk in pieces of this size, off the loop.
constexpr std::size_t WRITE_BATCH = 1024 * 1024;
// Text fields (ids, a path, settings) are small; a larger one is refused.
constexpr std::size_t MAX_FIELD_BYTES = 1024 * 1024;

std::string extension_of(const std::string& client_name) {
  // Only the extension of the last path component is used, so the saved file
  // always lies directly in the upload folder.
  std::string name = client_name;
  // Both separators are cut, as the client's system may differ from this one.
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  // `archive.tar.gz` gives `.gz`, while `.profile` and names without a dot give nothing.
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot);
}

// The saved upload: deleted again unless the request succeeds.
class SavedFile {
 public:
  SavedFile() = default;
  // Not copyable: two objects with one path would each delete the file.
  SavedFile(const SavedFile&) = delete;
  SavedFile& operator=(const SavedFile&) = delete;
  ~SavedFile() {
    // Closed before removal, because Windows does not normally delete a file that is still open.
    file_.close();
    if (!path_.empty() && !keep_) {
      // The error_code overloads keep a file system error from throwing out of the destructor. The
      // file may already be gone if flush() removed it after a refused write.
      std::error_code ec;
      if (fs::exists(path_, ec)) {
        LOG_INFO(routes_log(), "Cleaning up partial file: {}", path_.string());
        fs::remove(path_, ec);
      }
    }
  }

  void open(const fs::path& path) {
    // Recorded before the attempt, so the destructor knows the path even when this throws.
    path_ = path;
    std::error_code error;
    file_ = platform::File::open(path, platform::File::Access::WriteOwnOnly, error);
    if (error) throw std::system_error(error, "Cannot create " + path.string());
  }
  bool is_open() const { return file_.is_open(); }
  const fs::path& path() const { return path_; }

  void add(std::string_view bytes) {
    // After a refused write the bytes are dropped, so pending_ does not grow while the rest of the
    // body is read.
    if (failure_) return;
    pending_.append(bytes);
    size_ += bytes.size();
  }
  // Tested between feeds, so pending_ can pass the limit by about one read. It takes about 16
  // reads of 64 KiB to fill a batch.
  bool batch_ready() const { return pending_.size() >= WRITE_BATCH; }

  // Writes the pending bytes. A batch is at most a little over 1 MiB, which
  // the page cache takes in well under a millisecond. A refused write (disk
  // full) drops the file at once; the rest of the body is still read, so the
  // client, which is still sending, gets the answer rather than a reset.
  Task<void> flush() {
    // Nothing here suspends: the write runs to its end within the call.
    if (pending_.empty() || !file_.is_open()) co_return;
    std::error_code error;
    file_.write_all(pending_, error);
    if (error) {
      // Stored and not thrown, so that read_form() goes on reading; finish() throws it later.
      failure_ = std::system_error(error, "Cannot write uploaded file");
      file_.close();
      std::error_code ec;
      fs::remove(path_, ec);
    }
    // Cleared after a failure too, so batch_ready() turns false again.
    pending_.clear();
    co_return;
  }
  // Ends the file; throws the write failure, if there was one.
  void finish() {
    // Call it after the last flush(), as bytes still pending are not written here.
    file_.close();
    if (failure_) throw *failure_;
  }
  void keep() { keep_ = true; }
  std::int64_t size() const { return static_cast<std::int64_t>(size_); }

 private:
  fs::path path_;
  platform::File file_;
  std::string pending_;
  std::size_t size_ = 0;
  bool keep_ = false;
  std::optional<std::system_error> failure_;
};

struct Form {
  std::vector<std::string> keys;  // field names in the order received, when asked for
  // When a field name repeats, the last value wins.
  std::map<std::string, std::string> fields;
  // Unset means that no file was taken, which the upload route relies on to tell the two modes
  // apart.
  std::optional<std::string> file_name;  // the "file" part's name from the client
  std::string file_content_type;
  double copy_seconds = 0;
};

// What a route takes from a form; everything else is read and dropped, so
// memory stays small whatever the client sends.
struct FormWants {
  // A view, not a copy: the table behind it must outlive the form reading, as the constants below
  // do.
  std::span<const std::string_view> fields;
  bool keys = false;
};

// The form fields /upload reads.
constexpr std::string_view UPLOAD_FIELDS[] = {"playlist_id", "project_id", "file_path", "settings"};
constexpr FormWants UPLOAD_FORM{UPLOAD_FIELDS};
// /upload-debug answers with the names alone.
constexpr FormWants NAMES_ONLY{{}, true};

bool wanted(const FormWants& wants, std::string_view name) {
  return std::find(wants.fields.begin(), wants.fields.end(), name) != wants.fields.end();
}

// Reads a multipart form from the request as it arrives. The part named
// "file" with a non-empty file name goes to `saved` (when given); other file
// parts and unwanted fields are read and dropped. Names and values enter the
// service as UTF-8: bytes that are not become U+FFFD.
Task<Form> read_form(http::Request& request, SavedFile* saved, const FormWants& wants) {
  const auto boundary = boundary_from_content_type(request.header("Content-Type").value_or(""));
  if (!boundary) throw MultipartError("Content-Type is not multipart/form-data with a boundary");

  Form form;
  enum class Target { field, file, discard } target = Target::discard;
  std::string current_name, current_value;
  Clock::time_point copy_start;
  MultipartHandlers handlers;
  handlers.on_part_begin = [&](const PartInfo& part) {
    current_name = to_valid_utf8(part.name);
    if (wants.keys) form.keys.push_back(current_name);
    current_value.clear();
    if (!part.filename) {
      target = wanted(wants, current_name) ? Target::field : Target::discard;
    } else if (part.name == "file" && !part.filename->empty() && saved != nullptr && !saved->is_open()) {
      target = Target::file;
      form.file_name = to_valid_utf8(*part.filename);
      form.file_content_type = to_valid_utf8(part.content_type);
      const fs::path path = jobqueue::new_upload_copy_path(extension_of(*form.file_name));
      LOG_INFO(routes_log(), "Saving file to: {}", path.string());
      copy_start = Clock::now();
      saved->open(path);
    } else {
      target = Target::discard;
    }
  };
  handlers.on_part_data = [&](std::string_view bytes) {
    if (target == Target::file) {
      saved->add(bytes);
    } else if (target == Target::field) {
      if (current_value.size() + bytes.size() > MAX_FIELD_BYTES)
        throw http::HttpError(413, "Form field '" + current_name + "' is too large");
      current_value.append(bytes);
    }
  };
  handlers.on_part_end = [&] {
    if (target == Target::field) form.fields[current_name] = to_valid_utf8(current_value);
    if (target == Target::file)
      form.copy_seconds = std::chrono::duration<double>(Clock::now() - copy_start).count();
    target = Target::discard;
  };

  MultipartParser parser(*boundary, std::move(handlers));
  std::string chunk(READ_CHUNK, '\0');
  for (;;) {
    const std::size_t n =
        request.body ? co_await request.body->read_some(std::span<char>(chunk.data(), chunk.size())) : 0;
    if (n == 0) break;
    parser.feed(std::string_view(chunk.data(), n));
    if (saved != nullptr && saved->batch_ready()) co_await saved->flush();
  }
  parser.finish();
  if (saved != nullptr) {
    const auto flush_start = Clock::now();
    co_await saved->flush();
    saved->finish();
    form.copy_seconds += std::chrono::duration<double>(Clock::now() - flush_start).count();
  }
  co_return form;
}

// Keeps a missing field, nullopt, apart from one sent empty.
std::optional<std::string> field(const Form& form, const char* name) {
  auto it = form.fields.find(name);
  if (it == form.fields.end()) return std::nullopt;
  return it->second;
}

// Text that is not JSON is logged and replaced by an empty object, as is null. Valid JSON of
// another type, such as `[1]`, is refused with 400.
Json parse_upload_settings(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::object();
  Json value;
  try {
    value = Json::parse(*text);
  } catch (const Json::exception& e) {
    LOG_WARNING(routes_log(), "Failed to parse settings JSON: {}", e.what());
    return Json::object();
  }
  if (value.is_null()) return Json::object();
  if (!value.is_object()) throw http::HttpError(400, "settings must be a JSON object");
  return value;
}

Task<http::Response> upload_and_transcode(http::Request& request, jobqueue::JobQueue& queue) {
  const auto start = Clock::now();
  // Declared outside the try so it lives through the whole request: an exception anywhere before
  // keep() deletes the file.
  SavedFile saved;
  Form form;
  try {
    form = co_await read_form(request, &saved, UPLOAD_FORM);
  } catch (const MultipartError& e) {
    throw http::HttpError(400, std::string("Invalid multipart form: ") + e.what());
  } catch (const std::system_error& e) {
    // The disk refused the bytes (full, over a quota); the partial file goes.
    LOG_ERROR(routes_log(), "Upload error: {}", e.what());
    throw http::HttpError(500, std::string("Upload not saved: ") + e.what());
  }
  const auto playlist_id = field(form, "playlist_id");
  // Only presence is checked; an empty id passes. The body has been read in full by now, so a file
  // already saved is deleted again.
  if (!playlist_id) throw http::ValidationError({{"missing", {"body", "playlist_id"}, "Field required"}});
  const auto project_id = field(form, "project_id");
  const auto file_path = field(form, "file_path");
  const auto settings_text = field(form, "settings");
  const auto total_time = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  const std::string rule(60, '=');
  LOG_INFO(routes_log(), "{}", rule);
  LOG_INFO(routes_log(), "POST /upload - Upload request received");
  LOG_INFO(routes_log(), "  playlist_id: {}", *playlist_id);
  LOG_INFO(routes_log(), "  project_id: {}", project_id.value_or("None"));
  LOG_INFO(routes_log(), "  file_path: {}", file_path.value_or("None"));
  LOG_INFO(routes_log(), "  file provided: {}", form.file_name.has_value());
  LOG_INFO(routes_log(), "  settings: {}", settings_text.value_or("None"));
  const Json settings = parse_upload_settings(settings_text);
  // Forms may send an empty field for no project, so that is turned into none.
  const std::optional<std::string> project =
      project_id && !project_id->empty() ? project_id : std::optional<std::string>{};

  // A local path takes precedence over an uploaded file. If both were sent, the job uses the path,
  // and the saved copy is deleted on return because keep() is not called.
  if (file_path && !file_path->empty()) {
    LOG_INFO(routes_log(), "Mode 1: Using local file path (no copy needed)");
    std::error_code ec;
    if (!fs::exists(platform::path_from_utf8(*file_path), ec)) {
      LOG_ERROR(routes_log(), "File not found: {}", *file_path);
      throw http::HttpError(400, "File not found: " + *file_path);
    }
    // A path that is not a regular file, such as a folder, is logged with size 0.
    LOG_INFO(routes_log(), "  File: {} ({})", platform::path_from_utf8(*file_path).filename().string(),
             jobqueue::format_size(
                 static_cast<std::int64_t>(fs::is_regular_file(platform::path_from_utf8(*file_path), ec)
                                               ? fs::file_size(platform::path_from_utf8(*file_path), ec)
                                               : 0)));
    std::string job_id;
    try {
      job_id = queue.add_job(*file_path, *playlist_id, project, settings);
    } catch (const ServiceStopping&) {
      // Passed on unchanged, before the handler below can turn it into a 500.
      throw;
    } catch (const std::exception& e) {
      LOG_ERROR(routes_log(), "Failed to create job: {}", e.what());
      throw http::HttpError(500, e.what());
    }
    LOG_INFO(routes_log(), "Job created: {}", job_id);
    LOG_INFO(routes_log(), "Total request time: {}", jobqueue::format_duration(total_time()));
    LOG_INFO(routes_log(), "{}", rule);
    co_return http::Response::json({{"job_id", job_id}, {"status", "queued"}});
  }

  if (!form.file_name) {
    LOG_WARNING(routes_log(), "No file or file_path provided");
    throw http::HttpError(400, "Either 'file' (upload) or 'file_path' (local path) must be provided");
  }
  LOG_INFO(routes_log(), "Mode 2: File upload from browser");
  LOG_INFO(routes_log(), "  File name: {}", *form.file_name);
  LOG_INFO(routes_log(), "  Content type: {}", form.file_content_type);
  std::string job_id;
  try {
    // Guards the division when the measured time is zero; the speed is then logged as 0.
    const double speed = form.copy_seconds > 0 ? static_cast<double>(saved.size()) / form.copy_seconds : 0;
    LOG_INFO(routes_log(), "File saved: {}", jobqueue::format_size(saved.size()));
    LOG_INFO(routes_log(), "Copy time: {} ({}/s)", jobqueue::format_duration(form.copy_seconds),
             jobqueue::format_size(static_cast<std::int64_t>(speed)));
    job_id = queue.add_job(saved.path().string(), *playlist_id, project, settings);
  } catch (const ServiceStopping&) {
    throw;
  } catch (const std::exception& e) {
    LOG_ERROR(routes_log(), "Upload error: {}", e.what());
    throw http::HttpError(500, e.what());
  }
  // From here on the file belongs to the job. Any earlier and a failed add_job() would leave an
  // orphan in the folder.
  saved.keep();
  LOG_INFO(routes_log(), "Job created: {}", job_id);
  LOG_INFO(routes_log(), "Total request time: {}", jobqueue::format_duration(total_time()));
  LOG_INFO(routes_log(), "{}", rule);
  co_return http::Response::json({{"job_id", job_id}, {"status", "queued"}});
}

}  // namespace

void add_upload_routes(http::Router& router, jobqueue::JobQueue& queue) {
  LOG_INFO(routes_log(), "Upload directory: {}", jobqueue::create_upload_folder().string());
  LOG_INFO(routes_log(), "Multipart form parser available: file uploads enabled");

  router.add("POST", "/upload", [&queue](http::Request& request) -> Task<http::Response> {
    co_return co_await upload_and_transcode(request, queue);
  });

  router.add("POST", "/upload-debug", [](http::Request& request) -> Task<http::Response> {
    const std::string content_type = request.header("Content-Type").value_or("");
    LOG_DEBUG(routes_log(), "POST /upload-debug - Content-Type: {}", content_type);
    std::string failure;
    Form form;
    try {
      form = co_await read_form(request, nullptr, NAMES_ONLY);
    } catch (const MultipartError& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      LOG_ERROR(routes_log(), "Error reading form: {}", failure);
      co_return http::Response::json(
          {{"status", "error"}, {"content_type", content_type}, {"error", failure}});
    }
    LOG_DEBUG(routes_log(), "Form keys: {}", Json(form.keys).dump());
    co_return http::Response::json(
        {{"status", "ok"}, {"content_type", content_type}, {"form_keys", form.keys}});
  });
}

}  // namespace vexmoor::api
