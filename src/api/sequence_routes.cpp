/*
 * Answers the image-sequence requests: finding sequences at a path, queueing one as a movie job,
 * and listing codecs, colour spaces and file extensions. The handlers are coroutines that pass
 * folder scans and colour config parsing to worker threads and await the result. Both POST routes
 * detect, probe and read a start header before they answer; the transcode route also checks the
 * settings step by step and refuses before anything is queued. The handlers keep io and queue by
 * reference, so both must outlive the router's use of them.
 */
#include <filesystem>

#include "api/logs.hpp"
#include "api/routes.hpp"
#include "api/validation.hpp"
#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "jobqueue/sequence_jobs.hpp"
#include "platform/system.hpp"
#include "sequence/color_management.hpp"
#include "sequence/color_pool.hpp"
#include "sequence/detection.hpp"
#include "sequence/exr_feed.hpp"
#include "sequence/sequence_transcode.hpp"
#include "sequence/source_header.hpp"
#include "sequence/timecode.hpp"
#include "transcoder/presets.hpp"

namespace vexmoor::api {
namespace {

namespace fs = std::filesystem;

template <std::size_t N>
Json format_list(const std::string_view (&formats)[N]) {
  Json list = Json::array();
  for (std::string_view format : formats) list.push_back(format);
  return list;
}

// Folder listings of a shot can be long: detection runs off the loop.
Task<std::vector<sequence::SequenceInfo>> detect_at(std::string path, bool folder) {
  // The helpers own what they read: a stop may end the request first.
  const auto detect = [path, folder] {
    // A folder may give many sequences. A file gives one or none, wrapped in a list so that the
    // caller handles both alike.
    if (folder) return sequence::detect_all_sequences(platform::path_from_utf8(path));
    std::vector<sequence::SequenceInfo> found;
    if (auto one = sequence::detect_sequence(platform::path_from_utf8(path)))
      found.push_back(std::move(*one));
    return found;
  };
  auto detecting = run_blocking(detect);
  co_return co_await std::move(detecting);
}

// For the transcode route, which needs a single sequence: a folder goes through the same call as a
// file here, where detect_at would list everything in it.
Task<std::optional<sequence::SequenceInfo>> detect_one(std::string path) {
  const auto detect = [path] { return sequence::detect_sequence(platform::path_from_utf8(path)); };
  auto detecting = run_blocking(detect);
  co_return co_await std::move(detecting);
}

// The studio config named by the settings or the OCIO variable, if any.
std::optional<std::string> active_config() {
  // Reads the settings at each call, so a changed config path counts from the next request on.
  return sequence::active_color_config(config::get_settings().ocio_config_path());
}

// What the active config offers, read off the loop on colour's own threads:
// a large config takes seconds to parse.
Task<sequence::ColorConfigSummary> describe_config(std::string path) {
  auto describing =
      run_blocking_on(sequence::color_pool(), [path] { return sequence::describe_color_config(path); });
  co_return co_await std::move(describing);
}

Json summary_json(const sequence::ColorConfigSummary& summary) {
  Json spaces = Json::array();
  for (const auto& space : summary.color_spaces)
    spaces.push_back({{"name", space.name}, {"family", space.family}, {"description", space.description}});
  Json displays = Json::array();
  for (const auto& display : summary.displays)
    displays.push_back({{"name", display.name}, {"views", display.views}});
  return {{"config", summary.path},
          {"colorSpaces", std::move(spaces)},
          {"displays", std::move(displays)},
          {"defaults", {{"display", summary.default_display}, {"view", summary.default_view}}}};
}

// The colour space a job would read each sequence's frames in, by the
// config's rules; the key stays away without a config.
Task<void> add_ocio_color_spaces(std::vector<sequence::SequenceInfo> sequences, Json& list) {
  const auto config = active_config();
  // Leaving here keeps the list untouched, so its entries have no ocioColorSpace key at all. That
  // differs from null, which means that a config is set but gave no colour space for that
  // sequence.
  if (!config || !sequence::color_management_available()) co_return;
  const auto choose = [config = *config, sequences = std::move(sequences)] {
    std::vector<std::string> chosen;
    // Adds exactly one string per sequence, an empty one on failure, because the results are
    // matched to the list by index. One bad sequence therefore does not shift or lose the others.
    for (const auto& found : sequences) {
      try {
        chosen.push_back(
            sequence::resolve_color_choice(config, found.sample_path, found.is_linear, found.is_log, {})
                .input_color_space);
      } catch (const std::exception&) {
        chosen.emplace_back();  // a config that cannot be read: GET /sequence/colorspaces says why
      }
    }
    return chosen;
  };
  auto choosing = run_blocking_on(sequence::color_pool(), choose);
  const std::vector<std::string> chosen = co_await std::move(choosing);
  // With two sequences of which the second failed, chosen is {"name", ""}: the first entry gets
  // "name", the second null.
  for (std::size_t i = 0; i < chosen.size() && i < list.size(); ++i)
    list[i]["ocioColorSpace"] = chosen[i].empty() ? Json(nullptr) : Json(chosen[i]);
}

// Where a movie of these frames starts at the default frame rate.
std::string default_start_timecode(const sequence::SequenceInfo& found) {
  sequence::SequenceTranscodeSettings defaults;
  const Json& fps = config::get_settings().image_sequence.fps;
  // The fps setting is free JSON. A positive number such as 25 is taken; null, text, zero or a
  // negative number leaves the default that the settings struct starts with.
  if (fps.is_number() && fps.get<double>() > 0) defaults.fps = fps.get<double>();
  return sequence::movie_start_timecode(found, defaults);
}

// Returns on an empty list and otherwise throws, so callers can pass their findings on without a
// test. A problem with the key "layer" is reported at body, settings, layer, which lets a client
// point at the setting.
void refuse_settings(const std::vector<sequence::SettingsProblem>& problems) {
  if (problems.empty()) return;
  std::vector<http::ValidationError::Problem> listed;
  for (const auto& problem : problems)
    listed.push_back({"value_error", {"body", "settings", problem.key}, problem.message});
  throw http::ValidationError(std::move(listed));
}

// Names unknown to the active config are refused now; a config that cannot
// be read refuses the job too, since its transcode would fail.
Task<void> check_color_choice(const sequence::SequenceInfo& found,
                              const sequence::SequenceTranscodeSettings& chosen) {
  // The names are meaningless without a config, so there is nothing to check.
  if (!chosen.ocio_config) co_return;
  // Copies what it needs, since the worker thread may still be running after the request and its
  // references are gone.
  const auto check =
      [config = *chosen.ocio_config, frame = found.sample_path, linear = found.is_linear, log = found.is_log,
       request = sequence::ColorRequest{chosen.input_color_space, chosen.display, chosen.view}] {
        return sequence::resolve_color_choice(config, frame, linear, log, request);
      };
  std::optional<sequence::SettingsProblem> unknown_name;
  std::string unreadable;
  try {
    auto checking = run_blocking_on(sequence::color_pool(), check);
    // The result is dropped: what counts is whether resolving the names throws. The job resolves
    // them again for itself.
    co_await std::move(checking);
  } catch (const sequence::ColorNameFailure& e) {
    unknown_name = sequence::SettingsProblem{e.key, e.what()};
  } catch (const RuntimeFailure& e) {
    unreadable = e.what();
  }
  // An unknown name is the client's mistake in one setting and becomes a validation error at that
  // key. A config that cannot be read has no single setting to blame and becomes a plain 400.
  if (unknown_name) refuse_settings({std::move(*unknown_name)});
  if (!unreadable.empty()) throw http::HttpError(400, unreadable);
}

// A layer the frames do not have would fail the job at its first frame.
void check_layer(const sequence::SequenceInfo& found, const sequence::SequenceTranscodeSettings& chosen) {
  // An absent or empty layer means that none was asked for, so it passes for any format. A named
  // one is refused outright unless the frames are EXR, and is then looked up among the layers
  // found.
  if (!chosen.layer || chosen.layer->empty()) return;
  if (found.suffix != ".exr") refuse_settings({{"layer", "Invalid layer: only EXR frames have layers"}});
  try {
    sequence::check_exr_layer(found.layers, chosen.layer);
  } catch (const sequence::ExrLayerUnknown& e) {
    refuse_settings({{"layer", e.what()}});
  }
}

}  // namespace

void add_sequence_routes(http::Router& router, asio::io_context& io, jobqueue::JobQueue& queue) {
  router.add("POST", "/detect-sequence", [&io](http::Request& request) -> Task<http::Response> {
    const Json body = http::parse_json_object(co_await request.read_body(MAX_JSON_BODY));
    const std::string path = required_text(body, "path");
    LOG_INFO(routes_log(), "POST /detect-sequence - path={}", path);
    if (!platform::path_exists(path)) throw http::HttpError(400, "Path not found: " + path);
    std::error_code ec;
    // With the error code, a failed query gives false instead of throwing, and the path is then
    // treated as a file.
    const bool folder = fs::is_directory(platform::path_from_utf8(path), ec);
    std::vector<sequence::SequenceInfo> sequences;
    std::string failure;
    // One try covers detection, probing and header reading for the whole list, so a failure at one
    // sequence fails the request with 500 rather than giving a partial list.
    try {
      sequences = co_await detect_at(path, folder);
      for (auto& found : sequences) {
        co_await sequence::probe_sequence(io, found);
        // Replaces the entry by one completed from its first frame's header; the start timecode
        // below is computed from this version.
        found = co_await sequence::with_start_header(found, found.frame_range.first);
      }
    } catch (const std::exception& e) {
      failure = e.what();
      LOG_ERROR(routes_log(), "Sequence detection failed: {}", failure);
    }
    if (!failure.empty()) throw http::HttpError(500, failure);
    // A folder without sequences is a valid answer, {"sequences": [], "count": 0}; a file that
    // belongs to none is a mistake in the request.
    if (!folder && sequences.empty()) throw http::HttpError(400, "No image sequence detected at this path");
    Json list = Json::array();
    for (const auto& found : sequences) {
      list.push_back(found.to_dict());
      list.back()["startTimecode"] = default_start_timecode(found);
    }
    // Taken before the sequences are moved away in the next line, after which their size can no
    // longer be relied on.
    const std::size_t count = sequences.size();
    co_await add_ocio_color_spaces(std::move(sequences), list);
    co_return http::Response::json({{"sequences", std::move(list)}, {"count", count}});
  });

  // The checks run from cheap to costly: settings alone, then the path, then detection and
  // probing, and last those that need both the frames and the filled settings. The job is added
  // after the last of them, so a refused request leaves nothing in the queue.
  router.add("POST", "/transcode-sequence", [&io, &queue](http::Request& request) -> Task<http::Response> {
    const Json body = http::parse_json_object(co_await request.read_body(MAX_JSON_BODY));
    const std::string path = required_text(body, "path");
    const std::string playlist_id = required_text(body, "playlist_id");
    const auto project_id = optional_text(body, "project_id");
    const auto settings = optional_object(body, "settings");
    LOG_INFO(routes_log(), "POST /transcode-sequence - path={}, playlist_id={}", path, playlist_id);
    // Settings the transcode could not use are refused now, not after "queued".
    if (settings) refuse_settings(jobqueue::sequence_settings_problems(*settings));
    if (!platform::path_exists(path)) throw http::HttpError(400, "Path not found: " + path);
    std::optional<sequence::SequenceInfo> found = co_await detect_one(path);
    if (!found) throw http::HttpError(400, "No image sequence detected at this path");
    co_await sequence::probe_sequence(io, *found);
    // Any failure here concerns the frames the client named, so it answers 400, not 500.
    try {
      sequence::check_decodable(*found);
    } catch (const std::exception& e) {
      throw http::HttpError(400, e.what());
    }
    // The checks below use these filled settings, while the job further down gets the client's own
    // JSON.
    const auto chosen =
        jobqueue::fill_sequence_settings(jobqueue::JobData{}, settings.value_or(Json::object()));
    if (auto problem = sequence::frame_range_problem(*found, chosen)) refuse_settings({std::move(*problem)});
    co_await check_color_choice(*found, chosen);
    check_layer(*found, chosen);
    // The movie's timecode depends on the frame it starts with: for frames from 1001 on, a
    // start_frame of 1050 reads the header of 1050, and without one that of 1001. The result is
    // kept apart, as the job stores the sequence as found.
    const sequence::SequenceInfo shown =
        co_await sequence::with_start_header(*found, chosen.start_frame.value_or(found->frame_range.first));

    // The client's settings are copied first and the keys below set afterwards, so they replace
    // members of the same name that the client may have sent.
    Json job_settings = settings.value_or(Json::object());
    job_settings["_is_image_sequence"] = true;
    job_settings["_sequence_info"] = found->to_dict();
    job_settings[jobqueue::START_TIMECODE_KEY] = sequence::movie_start_timecode(shown, chosen);
    std::string job_id;
    try {
      // ServiceStopping is passed on unchanged, because the general handler below it would turn it
      // into a 500 and log it as a failed job.
      job_id = queue.add_job(path, playlist_id, project_id, job_settings);
    } catch (const ServiceStopping&) {
      throw;
    } catch (const std::exception& e) {
      LOG_ERROR(routes_log(), "Failed to create sequence transcode job: {}", e.what());
      throw http::HttpError(500, e.what());
    }
    LOG_INFO(routes_log(), "Sequence transcode job created: {}", job_id);
    co_return http::Response::json({{"job_id", job_id}, {"status", "queued"}});
  });

  router.add("GET", "/sequence/codecs", [](http::Request&) -> Task<http::Response> {
    Json codecs = Json::object();
    for (const auto& preset : transcoder::SEQUENCE_CODEC_PRESETS) {
      // The codec is both the key and a member of its entry, so an entry can be used on its own.
      // The order is that of the preset table.
      codecs[std::string(preset.codec)] = {{"name", preset.name},
                                           {"codec", preset.codec},
                                           {"container", preset.container},
                                           {"description", preset.description},
                                           {"supportsAlpha", preset.supports_alpha}};
    }
    co_return http::Response::json({{"codecs", std::move(codecs)}});
  });

  router.add("GET", "/sequence/colorspaces", [](http::Request&) -> Task<http::Response> {
    // The answers are all 200 and differ in their members: a null config with an error when colour
    // management is missing, a null config alone when none is set, the path with an error when it
    // cannot be read, and otherwise the full summary.
    if (!sequence::color_management_available())
      co_return http::Response::json({{"config", nullptr}, {"error", sequence::NO_COLOR_MANAGEMENT}});
    const auto config = active_config();
    if (!config) co_return http::Response::json({{"config", nullptr}});
    sequence::ColorConfigSummary summary;
    std::string error;
    try {
      summary = co_await describe_config(*config);
    } catch (const RuntimeFailure& e) {
      error = e.what();
    }
    if (!error.empty()) co_return http::Response::json({{"config", *config}, {"error", error}});
    co_return http::Response::json(summary_json(summary));
  });

  router.add("GET", "/sequence/formats", [](http::Request&) -> Task<http::Response> {
    co_return http::Response::json({{"linear", format_list(sequence::LINEAR_FORMATS)},
                                    {"log", format_list(sequence::LOG_FORMATS)},
                                    {"standard", format_list(sequence::STANDARD_FORMATS)},
                                    {"audio", format_list(sequence::AUDIO_FORMATS)}});
  });
}

}  // namespace vexmoor::api
