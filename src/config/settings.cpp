/*
 * Builds the settings from environment variables and a JSON file, keeps them in one shared record
 * and writes the preferences back. The first get_settings() call loads the record;
 * update_settings() merges changes into that same record and then saves it. Two field tables drive
 * the reading, merging and writing of the nested sections, while the top-level keys are handled
 * one by one. A bad file is reported and survived, but a bad port in the environment stops the
 * load.
 */
#include "config/settings.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

namespace vexmoor::config {
namespace {

namespace fs = std::filesystem;

// One preference: its key in the file and the record member that holds it.
// The tables below fix the key order of the file.
template <class Record>
struct FileField {
  const char* key;
  // The value stays raw JSON: no type is checked here, so a string given for a number is stored as
  // a string.
  Json Record::*member;
};

// Reading, merging and writing all walk this table, so a new row takes part in all three. The
// array size must match the rows: a larger one would leave an entry with a null key.
constexpr std::array<FileField<QualitySettings>, 4> QUALITY_FIELDS{{
    {"preset", &QualitySettings::preset},
    {"crf", &QualitySettings::crf},
    {"maxWidth", &QualitySettings::max_width},
    {"maxHeight", &QualitySettings::max_height},
}};

// "burnInTc" and "burnInTimecode" are separate keys with separate members; neither is copied to
// the other.
constexpr std::array<FileField<ImageSequenceSettings>, 11> IMAGE_SEQUENCE_FIELDS{{
    {"fps", &ImageSequenceSettings::fps},
    {"gamma", &ImageSequenceSettings::gamma},
    {"premultiply", &ImageSequenceSettings::premultiply},
    {"codec", &ImageSequenceSettings::codec},
    {"container", &ImageSequenceSettings::container},
    {"burnInTc", &ImageSequenceSettings::burn_in_tc},
    {"useAudio", &ImageSequenceSettings::use_audio},
    {"scaler", &ImageSequenceSettings::scaler},
    {"logConversion", &ImageSequenceSettings::log_conversion},
    {"keyframeInterval", &ImageSequenceSettings::keyframe_interval},
    {"burnInTimecode", &ImageSequenceSettings::burn_in_timecode},
}};

constexpr const char* QUALITY_KEY = "quality";
constexpr const char* IMAGE_SEQUENCE_KEY = "imageSequence";
constexpr const char* USE_GPU_KEY = "useGpu";
constexpr const char* CPU_THREADS_KEY = "cpuThreads";
constexpr const char* BACKGROUND_KEY = "background";
constexpr const char* OCIO_CONFIG_KEY = "ocioConfig";
constexpr const char* HDR_TONE_MAPPING_KEY = "hdrToneMapping";

std::shared_ptr<spdlog::logger> logger() {
  return logging::get("config");
}

// Copies every member of `object` that the table names into `record`;
// other members are ignored.
template <class Record, std::size_t N>
void copy_present_fields(const Json& object, const std::array<FileField<Record>, N>& fields, Record& record) {
  for (const auto& field : fields) {
    // A member that is present but null counts as present: {"crf": null} replaces the old value
    // with null.
    if (auto it = object.find(field.key); it != object.end()) record.*field.member = *it;
  }
}

// A section of the file: factory defaults overlaid with the members present.
template <class Record, std::size_t N>
Record record_from_section(const Json& section, const char* key,
                           const std::array<FileField<Record>, N>& fields) {
  if (!section.is_object()) {
    throw std::runtime_error(std::string("\"") + key + "\" must be a JSON object, not " +
                             section.type_name());
  }
  // Starts from a new record, so members the section omits get their defaults, not what the
  // settings held before.
  Record record;
  copy_present_fields(section, fields, record);
  return record;
}

template <class Record, std::size_t N>
Json section_to_json(const Record& record, const std::array<FileField<Record>, N>& fields) {
  Json section = Json::object();
  for (const auto& field : fields) section[field.key] = record.*field.member;
  return section;
}

bool is_blank(char c) {
  // The cast matters: isspace is undefined for negative values, which a plain char may hold for
  // non-ASCII bytes.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Decimal integer with optional surrounding white space and sign.
int parse_port(const std::string& text) {
  // Returns the exception instead of throwing it, so each call site reads `throw fail(...)` and
  // the compiler sees that the path ends there.
  auto fail = [&](const char* reason) {
    return InvalidValueFailure("Invalid TRANSCODER_PORT \"" + text + "\": " + reason);
  };
  std::string_view value = text;
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  // One optional sign, then digits only.
  std::string_view digits = value;
  // Only one sign is removed: "+-5" leaves "-5", whose minus then fails the digit check below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) throw fail("not a decimal integer");
  for (char c : digits) {
    if (c < '0' || c > '9') throw fail("not a decimal integer");
  }
  // from_chars takes '-' but not '+'.
  const char* first = value.front() == '-' ? value.data() : digits.data();
  // Both views look into the same text and end at the same place, so this end fits either start.
  const char* last = digits.data() + digits.size();
  int port = 0;
  const auto [end, error] = std::from_chars(first, last, port);
  // The limit here is that of int: 99999999999 passes the digit check and fails at this point.
  if (error == std::errc::result_out_of_range) throw fail("out of range");
  if (error != std::errc{} || end != last) throw fail("not a decimal integer");
  return port;
}

void apply_environment(Settings& settings) {
  // An unset variable keeps the default port; one that holds only blanks is an error, not a
  // default.
  if (auto port = platform::env("TRANSCODER_PORT")) settings.port = parse_port(*port);
  settings.ffmpeg_path = platform::env("FFMPEG_PATH").value_or("");
  settings.ffprobe_path = platform::env("FFPROBE_PATH").value_or("");
  settings.api_url = platform::env("API_URL").value_or(DEFAULT_API_URL);
  settings.auth_token = platform::env("AUTH_TOKEN");
}

// Applies the file step by step; a failing step leaves the earlier steps
// applied and skips the rest.
void apply_file_preferences(const Json& file, Settings& settings) {
  if (!file.is_object()) {
    throw std::runtime_error(std::string("the file must hold a JSON object, not ") + file.type_name());
  }
  if (auto it = file.find(QUALITY_KEY); it != file.end()) {
    // The section is built in full before it is assigned, so a section of the wrong type leaves
    // the current one untouched.
    settings.quality = record_from_section(*it, QUALITY_KEY, QUALITY_FIELDS);
  }
  if (auto it = file.find(IMAGE_SEQUENCE_KEY); it != file.end()) {
    settings.image_sequence = record_from_section(*it, IMAGE_SEQUENCE_KEY, IMAGE_SEQUENCE_FIELDS);
  }
  // From here on a missing key sets the fallback written beside it. With {"quality": 5, "useGpu":
  // false} the quality step throws first, so useGpu is not read.
  auto use_gpu = file.find(USE_GPU_KEY);
  settings.use_gpu = use_gpu != file.end() ? *use_gpu : Json(true);
  auto cpu_threads = file.find(CPU_THREADS_KEY);
  settings.cpu_threads = cpu_threads != file.end() ? *cpu_threads : Json("auto");
  auto background = file.find(BACKGROUND_KEY);
  settings.background = background != file.end() ? *background : Json(false);
  auto ocio_config = file.find(OCIO_CONFIG_KEY);
  settings.ocio_config = ocio_config != file.end() ? *ocio_config : Json("");
  auto tone_mapping = file.find(HDR_TONE_MAPPING_KEY);
  settings.hdr_tone_mapping = tone_mapping != file.end() ? *tone_mapping : Json(true);
}

void apply_config_file(Settings& settings) {
  const fs::path path = get_config_path();
  std::error_code status_error;
  // Checked before status_error, because a missing file may set that error too; having no file yet
  // is normal and prints nothing.
  if (fs::status(path, status_error).type() == fs::file_type::not_found) return;
  try {
    // Thrown inside the try block so that an unreadable path is reported like a parse error and
    // the load goes on.
    if (status_error) throw std::system_error(status_error, "Cannot read " + path.string());
    apply_file_preferences(Json::parse(platform::read_whole_file(path)), settings);
  } catch (const std::exception& e) {
    // Standard output on purpose: this can happen before logging is set up.
    std::cout << "Failed to load config file: " << e.what() << std::endl;
  }
}

std::optional<Settings>& shared_record() {
  // Empty means not loaded yet, which lets get_settings() load lazily and the tests force a
  // reload.
  static std::optional<Settings> record;
  return record;
}

}  // namespace

Settings& get_settings() {
  auto& record = shared_record();
  // If loading throws, the record stays empty and the next call tries again.
  if (!record) record = load_settings();
  return *record;
}

Settings load_settings() {
  Settings settings;
  // The environment and the file fill different members, so neither overrides the other.
  apply_environment(settings);
  apply_config_file(settings);
  return settings;
}

fs::path get_config_path() {
  return platform::vexmoor_dir() / CONFIG_FILE_NAME;
}

// Leaves out the port, tool paths, API URL and auth token: they come from the environment and are
// not saved.
Json to_file_json(const Settings& settings) {
  Json file = Json::object();
  file[QUALITY_KEY] = section_to_json(settings.quality, QUALITY_FIELDS);
  file[IMAGE_SEQUENCE_KEY] = section_to_json(settings.image_sequence, IMAGE_SEQUENCE_FIELDS);
  file[USE_GPU_KEY] = settings.use_gpu;
  file[CPU_THREADS_KEY] = settings.cpu_threads;
  file[BACKGROUND_KEY] = settings.background;
  file[OCIO_CONFIG_KEY] = settings.ocio_config;
  file[HDR_TONE_MAPPING_KEY] = settings.hdr_tone_mapping;
  return file;
}

std::string to_file_text(const Settings& settings) {
  return to_file_json(settings).dump(2, ' ', /*ensure_ascii=*/true);
}

void save_settings(const Settings& settings) {
  const fs::path path = get_config_path();
  std::string text;
  try {
    // Encoding comes before any disk access, so values that cannot be encoded leave the folder and
    // the old file as they were.
    text = to_file_text(settings);
  } catch (const Json::exception& e) {
    throw std::runtime_error("Cannot encode settings for " + path.string() + ": " + e.what());
  }
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    std::error_code error;
    // A folder that already exists is not an error here.
    fs::create_directories(folder, error);
    if (error)
      throw std::runtime_error("Cannot create settings folder " + folder.string() + ": " + error.message());
  }
  platform::write_file_atomically(path, text);
  LOG_INFO(logger(), "Settings saved to {}", path.string());
}

// Unlike a load, a missing key keeps its current value: {"quality": {"crf": 20}} changes crf
// alone. The merge comes before the save, so if saving throws, the shared record already holds the
// new values.
void update_settings(const Json& updates) {
  Settings& settings = get_settings();
  // Updates that are not an object change nothing, but the current settings are still saved.
  if (updates.is_object()) {
    // A section that is not an object carries no keys to merge.
    if (auto it = updates.find(QUALITY_KEY); it != updates.end() && it->is_object()) {
      copy_present_fields(*it, QUALITY_FIELDS, settings.quality);
    }
    if (auto it = updates.find(IMAGE_SEQUENCE_KEY); it != updates.end() && it->is_object()) {
      copy_present_fields(*it, IMAGE_SEQUENCE_FIELDS, settings.image_sequence);
    }
    if (auto it = updates.find(USE_GPU_KEY); it != updates.end()) settings.use_gpu = *it;
    if (auto it = updates.find(CPU_THREADS_KEY); it != updates.end()) settings.cpu_threads = *it;
    if (auto it = updates.find(BACKGROUND_KEY); it != updates.end()) settings.background = *it;
    if (auto it = updates.find(OCIO_CONFIG_KEY); it != updates.end()) settings.ocio_config = *it;
    if (auto it = updates.find(HDR_TONE_MAPPING_KEY); it != updates.end()) settings.hdr_tone_mapping = *it;
  }
  save_settings(settings);
}

void reset_settings_for_tests(std::optional<Settings> settings) {
  // Passing no value makes the next get_settings() load afresh; references taken earlier must not
  // be used after that.
  shared_record() = std::move(settings);
}

}  // namespace vexmoor::config
