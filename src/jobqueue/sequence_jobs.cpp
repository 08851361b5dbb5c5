/*
 * Converts a job's JSON settings into typed sequence settings and runs image-sequence jobs with
 * them. One reader does the conversion for two callers: the job run throws the first problem it
 * meets, while the check made ahead of a job returns the whole list. The transcoder is a coroutine
 * that detects the frames, probes them, fills the settings and then encodes, so bad settings end
 * the job before any encoding starts.
 */
#include "jobqueue/sequence_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "jobqueue/logs.hpp"
#include "platform/system.hpp"
#include "sequence/color_management.hpp"
#include "sequence/detection.hpp"
#include "sequence/movie_tags.hpp"
#include "sequence/sequence_transcode.hpp"
#include "sequence/slate.hpp"

namespace vexmoor::jobqueue {
namespace {

namespace fs = std::filesystem;
using sequence::SequenceTranscodeSettings;

// The factory default CRF: a record holding it asks for no CRF at all, so the
// sequence codec's own quality applies.
constexpr std::int64_t FACTORY_CRF = 23;

[[noreturn]] void invalid(const char* key, const Json& value) {
  throw InvalidValueFailure(fmt::format("Invalid {}: {}", key, value.dump()));
}

double real(const char* key, const Json& value) {
  if (!value.is_number()) invalid(key, value);
  return value.get<double>();
}

// Takes a JSON integer, or a float without a fraction: 24.0 gives 24, while 24.5 is refused. The
// 9e15 limit lies just below 2^53 (about 9.007e15), up to which a double holds every integer
// exactly, and it also keeps the cast within range.
std::int64_t whole(const char* key, const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 9e15)
      return static_cast<std::int64_t>(number);
  }
  invalid(key, value);
}

// Checks the range before narrowing, so 3000000000 is refused instead of turning into some other
// int.
int small_whole(const char* key, const Json& value) {
  const std::int64_t number = whole(key, value);
  if (number < INT32_MIN || number > INT32_MAX) invalid(key, value);
  return static_cast<int>(number);
}

std::string text(const char* key, const Json& value) {
  if (!value.is_string()) invalid(key, value);
  return value.get<std::string>();
}

bool flag(const char* key, const Json& value) {
  if (!value.is_boolean()) invalid(key, value);
  return value.get<bool>();
}

// Null means no value and never reaches the converter; any other value has to convert, or the
// converter throws.
template <class T, class Convert>
std::optional<T> optional_of(const char* key, const Json& value, Convert convert) {
  if (value.is_null()) return std::nullopt;
  return convert(key, value);
}

// The job settings' value of `key` when present, else `fallback`.
const Json& pick(const Json& job_settings, const char* key, const Json& fallback) {
  // A key that is present with null returns that null, not the fallback. The result is a
  // reference, and callers often pass a temporary as fallback, so it must be used within the same
  // full expression and not kept.
  const auto it = job_settings.find(key);
  return it == job_settings.end() ? fallback : *it;
}

// An unset record field becomes JSON null, so the converters treat it just like a null written in
// the settings.
template <class T>
Json json_of(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Unlike for keys read through pick, a null or zero crf in the settings does not win but falls
// through to the record. Settings of 18 give 18; settings of 0 with a record of 20 give 20;
// settings of 0 with a record of 23, or with none, give no CRF. A 23 written in the settings
// themselves is kept as 23.
std::optional<int> crf_of(const JobData& job, const Json& job_settings) {
  const auto it = job_settings.find("crf");
  if (it != job_settings.end() && !it->is_null() && !(it->is_number() && it->get<double>() == 0.0))
    return small_whole("crf", *it);
  if (!job.crf || *job.crf == FACTORY_CRF) return std::nullopt;
  return static_cast<int>(*job.crf);
}

}  // namespace

namespace {

// Fills the settings field by field, keeping every value that does not
// convert as a problem instead of stopping at the first.
SequenceTranscodeSettings read_settings(const JobData& job, const Json& job_settings,
                                        std::vector<sequence::SettingsProblem>& problems) {
  const auto& defaults = config::get_settings().image_sequence;
  const Json none(nullptr);
  SequenceTranscodeSettings s;
  // Runs one assignment. When the conversion throws, the field keeps the value it had in the fresh
  // settings and the key is noted with its message. Only InvalidValueFailure is collected; any
  // other exception leaves read_settings.
  const auto take = [&problems](const char* key, const auto& assign) {
    try {
      assign();
    } catch (const InvalidValueFailure& e) {
      problems.push_back({key, e.what()});
    }
  };
  take("fps", [&] { s.fps = real("fps", pick(job_settings, "fps", defaults.fps)); });
  take("startFrame", [&] {
    s.start_frame = optional_of<std::int64_t>("startFrame", pick(job_settings, "startFrame", none), whole);
  });
  take("endFrame", [&] {
    s.end_frame = optional_of<std::int64_t>("endFrame", pick(job_settings, "endFrame", none), whole);
  });
  take("codec", [&] { s.codec = text("codec", pick(job_settings, "codec", defaults.codec)); });
  take("container",
       [&] { s.container = text("container", pick(job_settings, "container", defaults.container)); });
  take("preset", [&] { s.preset = text("preset", pick(job_settings, "preset", json_of(job.preset))); });
  take("crf", [&] { s.crf = crf_of(job, job_settings); });
  // The width ends as 0 when the chosen value is null. A null in the settings hides the record:
  // maxWidth null with a record of 1280 gives 0, while leaving the key out gives 1280. The height
  // works the same way.
  take("maxWidth", [&] {
    s.max_width =
        optional_of<int>("maxWidth", pick(job_settings, "maxWidth", json_of(job.max_width)), small_whole)
            .value_or(0);
  });
  take("maxHeight", [&] {
    s.max_height =
        optional_of<int>("maxHeight", pick(job_settings, "maxHeight", json_of(job.max_height)), small_whole)
            .value_or(0);
  });
  take("gamma", [&] { s.gamma = real("gamma", pick(job_settings, "gamma", defaults.gamma)); });
  take("applyGamma", [&] {
    s.apply_gamma = optional_of<bool>("applyGamma", pick(job_settings, "applyGamma", none), flag);
  });
  take("premultiply",
       [&] { s.premultiply = flag("premultiply", pick(job_settings, "premultiply", defaults.premultiply)); });
  take("lutPath",
       [&] { s.lut_path = optional_of<std::string>("lutPath", pick(job_settings, "lutPath", none), text); });
  take("logConversion", [&] {
    s.log_conversion = text("logConversion", pick(job_settings, "logConversion", defaults.log_conversion));
  });
  take("useAudio",
       [&] { s.use_audio = flag("useAudio", pick(job_settings, "useAudio", defaults.use_audio)); });
  take("audioOffset",
       [&] { s.audio_offset = real("audioOffset", pick(job_settings, "audioOffset", Json(0.0))); });
  take("burnInTc",
       [&] { s.burn_in_tc = flag("burnInTc", pick(job_settings, "burnInTc", defaults.burn_in_tc)); });
  take("burnInTimecode", [&] {
    s.burn_in_timecode =
        flag("burnInTimecode", pick(job_settings, "burnInTimecode", defaults.burn_in_timecode));
  });
  take("burnInText", [&] {
    s.burn_in_text = optional_of<std::string>("burnInText", pick(job_settings, "burnInText", none), text);
  });
  take("scaler", [&] { s.scaler = text("scaler", pick(job_settings, "scaler", defaults.scaler)); });
  take("inputColorSpace", [&] {
    s.input_color_space =
        optional_of<std::string>("inputColorSpace", pick(job_settings, "inputColorSpace", none), text);
  });
  take("display",
       [&] { s.display = optional_of<std::string>("display", pick(job_settings, "display", none), text); });
  take("view", [&] { s.view = optional_of<std::string>("view", pick(job_settings, "view", none), text); });
  take("layer",
       [&] { s.layer = optional_of<std::string>("layer", pick(job_settings, "layer", none), text); });
  take("keyframeInterval", [&] {
    s.keyframe_interval =
        sequence::keyframe_interval_of(pick(job_settings, "keyframeInterval", defaults.keyframe_interval));
  });
  take("slate", [&] { s.slate = sequence::slate_of(pick(job_settings, "slate", none)); });
  // Outside take because the value comes from the service's configuration: a failure here belongs
  // to no key of the job and is not collected.
  s.ocio_config = sequence::active_color_config(config::get_settings().ocio_config_path());
  return s;
}

}  // namespace

SequenceTranscodeSettings fill_sequence_settings(const JobData& job, const Json& job_settings) {
  std::vector<sequence::SettingsProblem> problems;
  SequenceTranscodeSettings settings = read_settings(job, job_settings, problems);
  // The problems stand in the order in which read_settings takes the keys, so with both fps and
  // codec wrong the message is the one for fps.
  if (!problems.empty()) throw InvalidValueFailure(problems.front().message);
  return settings;
}

std::vector<sequence::SettingsProblem> sequence_settings_problems(const Json& job_settings) {
  std::vector<sequence::SettingsProblem> problems;
  // There is no job record yet, so an empty one stands in and its field values serve as the
  // fallbacks.
  const SequenceTranscodeSettings settings = read_settings(JobData{}, job_settings, problems);
  for (sequence::SettingsProblem& problem : sequence::settings_problems(settings)) {
    // A key that failed to convert still holds its initial value in the settings, so a second
    // problem for it would be about a value the caller never sent. The conversion problem is kept
    // and the later one dropped.
    const bool known =
        std::any_of(problems.begin(), problems.end(), [&](const auto& p) { return p.key == problem.key; });
    if (!known) problems.push_back(std::move(problem));
  }
  return problems;
}

JobTranscoder make_sequence_transcoder(asio::io_context& io) {
  // The lambda is itself a coroutine: its capture lives in the closure, not in the coroutine
  // frame, and job is a reference used again after suspensions. The closure, the io_context and
  // the job must therefore all outlive the running task.
  return [&io](const JobData& job, transcoder::ProgressCallback progress,
               std::function<bool()> should_stop) -> Task<TranscodeOutput> {
    // Settings that are missing or not a JSON object count as empty, so every key falls back to
    // the record or the defaults.
    const Json job_settings = job.settings && job.settings->is_object() ? *job.settings : Json::object();
    const std::string job_id = job.id;
    const std::string path = job.file_path;
    LOG_INFO(queue_log(), "[Job {}] Image sequence transcode mode", job_id);
    // Shots can hold tens of thousands of frames: list them off the loop.
    const auto detect = [path] { return sequence::detect_sequence(platform::path_from_utf8(path)); };
    // The path is captured by value, so the blocking work has its own copy and does not reach into
    // this coroutine's frame.
    auto detecting = run_blocking(detect);
    std::optional<sequence::SequenceInfo> found = co_await std::move(detecting);
    if (!found) throw RuntimeFailure("No image sequence detected at: " + path);
    // A folder cannot be uploaded as one file: its first frame stands for it,
    // and it must be the same frame when the upload is confirmed.
    TranscodeOutput made;
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as no folder instead of
    // throwing, and the job's own path is used.
    made.original_path = fs::is_directory(platform::path_from_utf8(path), ec) ? found->sample_path : path;
    made.original_stamp = stamp_of(platform::path_from_utf8(made.original_path));
    // The probe is given the same sequence object that the transcode reads below, so it has to
    // finish first.
    co_await sequence::probe_sequence(io, *found);
    const SequenceTranscodeSettings settings = fill_sequence_settings(job, job_settings);
    made.output_path = co_await sequence::transcode_image_sequence(io, *found, settings, std::nullopt,
                                                                   progress, std::move(should_stop));
    LOG_INFO(queue_log(), "[Job {}] Sequence transcode complete: {}", job_id, made.output_path);
    co_return made;
  };
}

}  // namespace vexmoor::jobqueue
