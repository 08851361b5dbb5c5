/*
 * Finds out which H.264 encoders work on this machine by running short FFmpeg encodes, and works
 * out how many CPU threads to use. detect_gpu walks the platform's chain in order of preference,
 * drops encoders that FFmpeg does not list, tests the rest and picks the first that passes.
 * get_next_fallback_encoder walks the same chain again once an encoder has failed in use. One
 * mutex covers the test encodes, so they do not run side by side. Platform facts and timeouts come
 * from detection_environment, which tests can replace.
 */
#include "transcoder/encoder_detection.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/loop_mutex.hpp"
#include "platform/system.hpp"
#include "transcoder/logs.hpp"
#include "transcoder/process.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::transcoder {
namespace {

// The chains in encoder_chain_for copy this entry on their first call, so that function must not
// run before this file's globals are initialised.
const ChainEntry CPU_ENTRY{"cpu", "libx264", std::nullopt};

// The one lock that keeps detections (and their test encodes) apart.
LoopMutex& detection_mutex() {
  // Functions that already hold this lock call run_test_encode directly. Going through
  // test_encoder would request the lock again while it is held.
  static LoopMutex mutex;
  return mutex;
}

std::optional<DetectionEnvironment>& environment_override() {
  static std::optional<DetectionEnvironment> environment;
  return environment;
}

bool contains_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The setting as JSON truthiness: false, null, 0, "" and empty containers
// switch GPU use off.
bool truthy(const config::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number()) return value.get<double>() != 0.0;
  // Any text that is not empty counts as on, even "false" or "0".
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative values, so the character is taken as unsigned.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  // The g format drops trailing zeros: 10000 ms gives "10" and 1500 ms gives "1.5".
  return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

config::Json optional_text(const std::optional<std::string>& value) {
  return value ? config::Json(*value) : config::Json(nullptr);
}

// Test encode without taking the detection lock; callers hold it.
Task<bool> run_test_encode(asio::io_context& io, const std::string& ffmpeg_path, const std::string& encoder,
                           const std::string& gpu_type) {
  const DetectionEnvironment& env = detection_environment();
  if (gpu_type == "vaapi" && !platform::path_exists(env.vaapi_device)) {
    LOG_DEBUG(gpu_detect_log(), "VAAPI device not found: {}", VAAPI_DEVICE);
    co_return false;
  }
  ProcessOptions options;
  options.argv = test_encoder_arguments(ffmpeg_path, encoder, gpu_type);
  // The last use of `env`: what the run needs is copied before the co_await, so the reference is
  // not used after a suspension.
  options.timeout = env.test_timeout;
  LOG_DEBUG(gpu_detect_log(), "Testing encoder with command: {}", fmt::join(options.argv, " "));
  try {
    const ProcessResult run = co_await run_process(io, std::move(options));
    // Checked before the exit code, so a run that hit its time limit fails whatever status it
    // ended with.
    if (run.timed_out) {
      LOG_WARNING(gpu_detect_log(), "Encoder {} test timed out", encoder);
      co_return false;
    }
    if (run.exit_code == 0) co_return true;
    std::string error = utf8_prefix(decode_utf8_lossy(run.stderr_text), 500);
    if (error.empty()) error = "No error output";
    LOG_DEBUG(gpu_detect_log(), "Encoder {} test failed: {}", encoder, error);
    std::cout << upper(gpu_type) << " encoder test failed: " << error << std::endl;
  } catch (const std::exception& e) {
    // An exception counts as a failed test, which lets the caller go on to the next encoder in the
    // chain.
    LOG_ERROR(gpu_detect_log(), "Encoder {} test exception: {}", encoder, e.what());
  }
  co_return false;
}

// Gives FFmpeg's listing with both outputs joined. A timeout or exception gives an empty string,
// which detect_gpu takes as a failed query. The exit status is not looked at.
Task<std::string> list_encoders(asio::io_context& io, const std::string& ffmpeg_path) {
  ProcessOptions options;
  options.argv = {ffmpeg_path, "-encoders", "-hide_banner"};
  const auto timeout = detection_environment().listing_timeout;
  options.timeout = timeout;
  try {
    // The command text and the timeout are saved first because `options` is moved into
    // run_process, and the timeout message still needs both.
    const std::string command = fmt::format("{}", fmt::join(options.argv, " "));
    const ProcessResult run = co_await run_process(io, std::move(options));
    if (run.timed_out) {
      LOG_ERROR(gpu_detect_log(), "Failed to get FFmpeg encoders: Command '{}' timed out after {} seconds",
                command, seconds_text(timeout));
      co_return std::string();
    }
    co_return decode_utf8_lossy(run.stdout_text) + decode_utf8_lossy(run.stderr_text);
  } catch (const std::exception& e) {
    LOG_ERROR(gpu_detect_log(), "Failed to get FFmpeg encoders: {}", e.what());
  }
  co_return std::string();
}

}  // namespace

config::Json EncoderDescription::to_json() const {
  config::Json json = config::Json::object();
  // Absent values are written as null, so the keys are the same for CPU and GPU results.
  json["type"] = optional_text(type);
  json["encoder"] = encoder;
  json["hwaccel"] = optional_text(hwaccel);
  json["hwaccel_output_format"] = optional_text(hwaccel_output_format);
  json["fallback_available"] = fallback_available;
  config::Json entries = config::Json::array();
  for (const ChainEntry& entry : all_encoders) {
    // Each entry becomes a list of type, encoder and hwaccel, such as ["nvenc", "h264_nvenc",
    // "cuda"] or ["cpu", "libx264", null].
    entries.push_back(config::Json::array({entry.gpu_type, entry.encoder, optional_text(entry.hwaccel)}));
  }
  json["all_encoders"] = std::move(entries);
  return json;
}

// The order within a chain is the order of preference. Each chain ends with the CPU entry, and an
// unknown system gets that entry alone. The returned references point to static objects and stay
// valid across suspensions.
const EncoderChain& encoder_chain_for(std::string_view os_name) {
  static const EncoderChain darwin{{"videotoolbox", "h264_videotoolbox", "videotoolbox"}, CPU_ENTRY};
  static const EncoderChain windows{
      {"nvenc", "h264_nvenc", "cuda"}, {"qsv", "h264_qsv", "qsv"}, {"amf", "h264_amf", "d3d11va"}, CPU_ENTRY};
  static const EncoderChain linux_chain{{"nvenc", "h264_nvenc", "cuda"},
                                        {"vaapi", "h264_vaapi", "vaapi"},
                                        {"qsv", "h264_qsv", "qsv"},
                                        CPU_ENTRY};
  static const EncoderChain other{CPU_ENTRY};
  if (os_name == "Darwin") return darwin;
  if (os_name == "Windows") return windows;
  if (os_name == "Linux") return linux_chain;
  return other;
}

const EncoderChain& get_encoder_chain() {
  return encoder_chain_for(detection_environment().os_name);
}

EncoderDescription cpu_encoder_result(bool fallback_available, std::optional<EncoderChain> all_encoders) {
  EncoderDescription result;
  result.fallback_available = fallback_available;
  // An absent or empty list becomes the CPU entry alone, so a CPU result always names at least one
  // encoder.
  result.all_encoders =
      all_encoders && !all_encoders->empty() ? std::move(*all_encoders) : EncoderChain{CPU_ENTRY};
  return result;
}

EncoderDescription build_encoder_result(const std::string& gpu_type, const std::string& encoder,
                                        const std::optional<std::string>& hwaccel, bool fallback_available,
                                        EncoderChain all_encoders) {
  EncoderDescription result;
  result.type = gpu_type;
  result.encoder = encoder;
  result.hwaccel = hwaccel;
  // For these three types the frames stay in GPU memory after decoding. Other types, such as amf
  // and videotoolbox, set no output format here.
  if (gpu_type == "nvenc") result.hwaccel_output_format = "cuda";
  if (gpu_type == "qsv") result.hwaccel_output_format = "qsv";
  if (gpu_type == "vaapi") result.hwaccel_output_format = "vaapi";
  result.fallback_available = fallback_available;
  result.all_encoders = std::move(all_encoders);
  return result;
}

Task<EncoderDescription> detect_gpu(asio::io_context& io, std::vector<std::string> skip_encoders) {
  // The guard lives until the coroutine ends, so the listing and all test encodes of one detection
  // run under a single lock.
  auto guard = co_await detection_mutex().lock();
  const config::Settings& settings = config::get_settings();
  if (!truthy(settings.use_gpu)) {
    LOG_INFO(gpu_detect_log(), "GPU encoding disabled in settings, using CPU");
    co_return cpu_encoder_result(false);
  }
  // Copied because later steps suspend, and the settings are not read again after that.
  const std::string ffmpeg_path = settings.ffmpeg_path;
  if (!platform::path_exists(ffmpeg_path)) {
    LOG_WARNING(gpu_detect_log(), "FFmpeg not found, using CPU encoding");
    co_return cpu_encoder_result();
  }
  const std::string listing = co_await list_encoders(io, ffmpeg_path);
  if (listing.empty()) {
    LOG_WARNING(gpu_detect_log(), "Could not query FFmpeg encoders, using CPU");
    co_return cpu_encoder_result();
  }

  // `working` collects each encoder that passes, while `selected` keeps only the first. If on
  // Linux nvenc fails and vaapi passes, vaapi is selected and the list holds vaapi, then the CPU,
  // plus qsv between them if it passes too.
  EncoderChain working;
  std::optional<EncoderDescription> selected;
  for (const ChainEntry& entry : get_encoder_chain()) {
    const bool is_cpu = entry.encoder == "libx264";
    // Looking in the listing first saves starting a test encode for an encoder this FFmpeg does
    // not have. libx264 is exempt from both the lookup and the test.
    if (!is_cpu && !contains(listing, entry.encoder)) {
      LOG_DEBUG(gpu_detect_log(), "Encoder {} not available in FFmpeg build", entry.encoder);
      continue;
    }
    if (contains_name(skip_encoders, entry.encoder)) {
      LOG_INFO(gpu_detect_log(), "Skipping {} (marked as failed)", entry.encoder);
      continue;
    }
    if (is_cpu) {
      working.push_back(CPU_ENTRY);
      // Fallback is false because nothing follows the CPU entry in a chain.
      if (!selected) selected = cpu_encoder_result(false);
      continue;
    }
    if (co_await run_test_encode(io, ffmpeg_path, entry.encoder, entry.gpu_type)) {
      working.push_back(entry);
      LOG_INFO(gpu_detect_log(), "Encoder {} ({}) test passed", entry.encoder, entry.gpu_type);
      if (!selected) selected = build_encoder_result(entry.gpu_type, entry.encoder, entry.hwaccel, true);
    } else {
      LOG_INFO(gpu_detect_log(), "Encoder {} ({}) test failed", entry.encoder, entry.gpu_type);
    }
  }
  if (selected) {
    // Set only now, since `selected` was built before the rest of the chain had been tried.
    selected->all_encoders = std::move(working);
    co_return std::move(*selected);
  }
  // Reached only when libx264 is in skip_encoders and no hardware encoder passed. `working` is
  // empty then, and cpu_encoder_result turns it into the CPU entry alone.
  LOG_WARNING(gpu_detect_log(), "No GPU encoders available, falling back to CPU");
  co_return cpu_encoder_result(false, std::move(working));
}

// Starts from the head of the chain, not after the current encoder, so the caller must pass every
// encoder that has already failed. With h264_nvenc failed on Linux, it tries h264_vaapi, h264_qsv
// and then the CPU. Neither the use_gpu setting nor the encoder listing is consulted; the test
// encode alone decides.
Task<std::optional<EncoderDescription>> get_next_fallback_encoder(asio::io_context& io,
                                                                  std::string current_encoder,
                                                                  std::vector<std::string> skip_encoders) {
  auto guard = co_await detection_mutex().lock();
  skip_encoders.push_back(current_encoder);
  const std::string ffmpeg_path = config::get_settings().ffmpeg_path;
  const EncoderChain& chain = get_encoder_chain();
  for (const ChainEntry& entry : chain) {
    if (contains_name(skip_encoders, entry.encoder)) continue;
    if (entry.encoder == "libx264") co_return cpu_encoder_result(false);
    // Hardware encoders cannot be tested without a path, so the loop moves on towards the CPU
    // entry.
    if (ffmpeg_path.empty()) continue;
    if (!co_await run_test_encode(io, ffmpeg_path, entry.encoder, entry.gpu_type)) continue;
    // Tells whether another entry could still be tried after this one. Those entries are not
    // tested here, so true does not promise that one works.
    const bool others_left = std::any_of(chain.begin(), chain.end(), [&](const ChainEntry& other) {
      return other.encoder != entry.encoder && !contains_name(skip_encoders, other.encoder);
    });
    co_return build_encoder_result(entry.gpu_type, entry.encoder, entry.hwaccel, others_left);
  }
  // Nothing is left once libx264 itself has been skipped or has failed.
  co_return std::nullopt;
}

// With 16 logical processors, "auto" gives 8, "max" gives 16, 32 is capped to 16, 2.9 becomes 2
// and -3 falls back to 8. A single processor still gets one thread, because 1 / 2 is raised to 1.
int cpu_threads_for(const config::Json& setting, int logical_processors) {
  const int automatic = std::max(1, logical_processors / 2);
  if (setting == "auto") return automatic;
  if (setting == "max") return logical_processors;
  std::optional<std::int64_t> threads;
  // JSON booleans are not numbers, so they need their own case: true asks for one thread, and
  // false becomes 0 and so means automatic.
  if (setting.is_boolean()) threads = setting.get<bool>() ? 1 : 0;
  if (setting.is_number_integer()) threads = setting.get<std::int64_t>();
  // NaN and infinity leave `threads` unset and end as automatic.
  if (setting.is_number_float() && std::isfinite(setting.get<double>())) {
    // Clamped first: a huge count converted as it is would be undefined.
    threads = static_cast<std::int64_t>(std::clamp(std::trunc(setting.get<double>()), -1.0, 1e9));
  }
  if (setting.is_string()) threads = parse_whole_number(setting.get_ref<const std::string&>());
  // FFmpeg refuses a negative count; none or zero threads means "auto" here.
  if (!threads || *threads <= 0) return automatic;
  // The minimum is taken in 64 bits before narrowing, and the result cannot exceed
  // logical_processors, so it fits an int.
  return static_cast<int>(std::min<std::int64_t>(*threads, logical_processors));
}

int get_cpu_threads() {
  return cpu_threads_for(config::get_settings().cpu_threads, detection_environment().logical_processors);
}

// Takes no detection lock, as listing encoders runs no test encode. The path is passed by value so
// that it outlives the caller's string while the task is suspended.
Task<std::string> get_ffmpeg_encoders(asio::io_context& io, std::string ffmpeg_path) {
  co_return co_await list_encoders(io, ffmpeg_path);
}

// FFmpeg applies options to the next file named, so the hwaccel options must stand before -i, and
// the filter and encoder after it.
std::vector<std::string> test_encoder_arguments(const std::string& ffmpeg_path, const std::string& encoder,
                                                const std::string& gpu_type) {
  std::vector<std::string> args{ffmpeg_path, "-hide_banner", "-y"};
  std::string filter;
  if (gpu_type == "nvenc") {
    args.insert(args.end(), {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"});
    // The generated picture starts in system memory. It is converted to nv12 and then uploaded,
    // since this path hands the encoder GPU frames; qsv and vaapi do the same.
    filter = "format=nv12,hwupload_cuda";
  } else if (gpu_type == "qsv") {
    args.insert(args.end(), {"-hwaccel", "qsv", "-hwaccel_output_format", "qsv"});
    filter = "format=nv12,hwupload=extra_hw_frames=64";
  } else if (gpu_type == "vaapi") {
    args.insert(args.end(), {"-init_hw_device", fmt::format("vaapi=va:{}", VAAPI_DEVICE), "-hwaccel", "vaapi",
                             "-hwaccel_output_format", "vaapi"});
    filter = "format=nv12,hwupload";
  } else if (gpu_type == "amf") {
    args.insert(args.end(), {"-hwaccel", "d3d11va"});
    // There is no upload step here: this encoder gets nv12 frames from system memory.
    filter = "format=nv12";
  }
  // 256x256: NVENC refuses H.264 frames below 145x145 and AMF below 128x96.
  args.insert(args.end(), {"-f", "lavfi", "-i", "color=black:s=256x256:d=0.1:rate=30"});
  // The CPU and videotoolbox set no filter, and an empty -vf argument must not be passed.
  if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
  // The source holds three frames (0.1 s at 30 fps), but one is enough to open the encoder. The
  // null muxer discards the result.
  args.insert(args.end(), {"-c:v", encoder, "-frames:v", "1", "-f", "null", "-"});
  return args;
}

Task<bool> test_encoder(asio::io_context& io, std::string ffmpeg_path, std::string encoder,
                        std::optional<std::string> /*hwaccel: the GPU type decides*/, std::string gpu_type) {
  auto guard = co_await detection_mutex().lock();
  co_return co_await run_test_encode(io, ffmpeg_path, encoder, gpu_type);
}

namespace {
const ChainEntry NVENC_ENTRY{"nvenc", "h264_nvenc", "cuda"};
const ChainEntry AMF_ENTRY{"amf", "h264_amf", "d3d11va"};
const ChainEntry QSV_ENTRY{"qsv", "h264_qsv", "qsv"};
const ChainEntry VAAPI_ENTRY{"vaapi", "h264_vaapi", "vaapi"};

// `entry` is a reference that must survive suspensions, so pass only objects of static lifetime
// such as the constants above.
Task<bool> check_entry(asio::io_context& io, std::string ffmpeg_path, const ChainEntry& entry) {
  auto guard = co_await detection_mutex().lock();
  co_return co_await run_test_encode(io, ffmpeg_path, entry.encoder, entry.gpu_type);
}
}  // namespace

// Not a coroutine itself: the path is moved into check_entry's own parameter, so nothing refers to
// this function's locals after it returns.
Task<bool> check_nvenc_available(asio::io_context& io, std::string ffmpeg_path) {
  return check_entry(io, std::move(ffmpeg_path), NVENC_ENTRY);
}

Task<bool> check_amf_available(asio::io_context& io, std::string ffmpeg_path) {
  return check_entry(io, std::move(ffmpeg_path), AMF_ENTRY);
}

Task<bool> check_qsv_available(asio::io_context& io, std::string ffmpeg_path) {
  return check_entry(io, std::move(ffmpeg_path), QSV_ENTRY);
}

Task<bool> check_vaapi_available(asio::io_context& io, std::string ffmpeg_path) {
  return check_entry(io, std::move(ffmpeg_path), VAAPI_ENTRY);
}

// The override is checked on each call, while the real machine is examined once, on the first call
// without an override. A reference to the override must not be kept past the next
// set_detection_environment_for_tests.
const DetectionEnvironment& detection_environment() {
  if (environment_override()) return *environment_override();
  static const DetectionEnvironment machine = [] {
    DetectionEnvironment env;
    env.os_name = platform::os_name();
    // hardware_concurrency may return 0 when the count is unknown, so it is raised to 1.
    env.logical_processors = std::max(1u, std::thread::hardware_concurrency());
    return env;
  }();
  return machine;
}

// Passing nullopt removes the override and brings back the machine's own values.
void set_detection_environment_for_tests(std::optional<DetectionEnvironment> environment) {
  environment_override() = std::move(environment);
}

}  // namespace vexmoor::transcoder
