#pragma once
// The one process-wide settings record: process values from the environment,
// user preferences from the JSON configuration file. Preference values are kept
// exactly as JSON gave them (type included), since they are neither validated
// nor converted here; readers convert at use.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vexmoor::config {

using Json = nlohmann::ordered_json;

// Base URL of the media service's development API.
inline constexpr const char* DEFAULT_API_URL = "https://api.dev.vexmoor.com/api/v1";
inline constexpr int DEFAULT_PORT = 8765;
inline constexpr const char* CONFIG_FILE_NAME = "transcoder_config.json";

// Default video quality of new jobs (file key "quality").
struct QualitySettings {
  Json preset = "medium";  // "preset"
  Json crf = 23;           // "crf"
  Json max_width = 1920;   // "maxWidth"
  Json max_height = 1080;  // "maxHeight"
};

// Defaults of image-sequence jobs (file key "imageSequence").
struct ImageSequenceSettings {
  Json fps = 24.0;                   // "fps"
  Json gamma = 2.2;                  // "gamma"
  Json premultiply = false;          // "premultiply"
  Json codec = "h264";               // "codec"
  Json container = "mp4";            // "container"
  Json burn_in_tc = false;           // "burnInTc"
  Json use_audio = true;             // "useAudio"
  Json scaler = "lanczos";           // "scaler"
  Json log_conversion = "auto";      // "logConversion"
  Json keyframe_interval = nullptr;  // "keyframeInterval": frames per keyframe (null: one second's worth)
  Json burn_in_timecode = false;     // "burnInTimecode": the burn-in writes SMPTE timecode
};

struct Settings {
  int port = DEFAULT_PORT;                // TRANSCODER_PORT
  std::string ffmpeg_path;                // FFMPEG_PATH
  std::string ffprobe_path;               // FFPROBE_PATH (empty: "ffprobe" on PATH)
  std::string api_url = DEFAULT_API_URL;  // API_URL
  std::optional<std::string> auth_token;  // AUTH_TOKEN; never logged or saved
  QualitySettings quality;
  ImageSequenceSettings image_sequence;
  Json use_gpu = true;           // "useGpu"
  Json cpu_threads = "auto";     // "cpuThreads"
  Json background = false;       // "background": FFmpeg and ffprobe at the lowest priority
  Json ocio_config = "";         // "ocioConfig": OpenColorIO config of sequences (empty: $OCIO)
  Json hdr_tone_mapping = true;  // "hdrToneMapping": HDR and wide-gamut videos become BT.709 SDR

  // Whether children are to run at the lowest CPU and I/O priority (only a
  // JSON true asks for it).
  bool quiet() const { return background.is_boolean() && background.get<bool>(); }

  // Whether videos are converted to SDR BT.709 (only a JSON false turns it off).
  bool tone_maps_hdr() const { return !(hdr_tone_mapping.is_boolean() && !hdr_tone_mapping.get<bool>()); }

  // The config path as text; empty when unset or not a string.
  std::string ocio_config_path() const {
    return ocio_config.is_string() ? ocio_config.get<std::string>() : "";
  }

  // True when a non-empty bearer token is set.
  bool has_token() const { return auth_token.has_value() && !auth_token->empty(); }
};

// The shared record, loaded on first use. Event-loop thread only.
Settings& get_settings();

// A fresh record from defaults, environment and configuration file. Throws
// InvalidValueFailure when TRANSCODER_PORT is not a decimal integer. A bad
// configuration file is reported on standard output and stops the loading
// part-way (what was applied stays applied).
Settings load_settings();

// Writes the configuration file from the record (creating its folder). Throws
// std::runtime_error when the folder or file cannot be written.
void save_settings(const Settings& settings);

// The configuration file: "transcoder_config.json" in the vexmoor folder.
std::filesystem::path get_config_path();

// Merges a partial update in the file's JSON shape into the shared record,
// then saves it. Present keys replace values (null included); unknown keys
// are ignored. The record keeps the new values even when saving fails.
void update_settings(const Json& updates);

// The preferences in the file's JSON shape and key order.
Json to_file_json(const Settings& settings);

// The exact text of the configuration file: two-space indent, ASCII only,
// no line end after the closing brace.
std::string to_file_text(const Settings& settings);

// Replaces the shared record (tests and start-up only).
void reset_settings_for_tests(std::optional<Settings> settings = std::nullopt);

}  // namespace vexmoor::config
