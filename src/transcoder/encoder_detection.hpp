#pragma once
// Which H.264 encoder this machine can really use. Each operating system has
// a chain of candidates ending in the CPU encoder libx264; detection lists
// FFmpeg's encoders and test-encodes one frame with every hardware candidate,
// picking the first that works. Nothing is cached: every detection asks
// again. Child processes run asynchronously, and detections never overlap: a
// second one waits until the running one has finished. Loop thread only.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "config/settings.hpp"

namespace vexmoor::transcoder {

// One candidate: GPU type ("cpu" for libx264), encoder, hardware
// acceleration name (absent for libx264).
struct ChainEntry {
  std::string gpu_type;
  std::string encoder;
  std::optional<std::string> hwaccel;

  bool operator==(const ChainEntry&) const = default;
};
using EncoderChain = std::vector<ChainEntry>;

// What detection picked, as the video transcoder consumes it.
struct EncoderDescription {
  std::optional<std::string> type;  // absent for the CPU encoder
  std::string encoder = "libx264";
  std::optional<std::string> hwaccel;
  std::optional<std::string> hwaccel_output_format;
  bool fallback_available = false;
  EncoderChain all_encoders;  // every candidate that passed, in chain order

  // {"type", "encoder", "hwaccel", "hwaccel_output_format",
  //  "fallback_available", "all_encoders": [[type, encoder, hwaccel], ...]}.
  config::Json to_json() const;
};

// The candidates for an operating-system name ("Darwin", "Windows", "Linux";
// any other name gets libx264 alone).
const EncoderChain& encoder_chain_for(std::string_view os_name);

// The chain of the running operating system.
const EncoderChain& get_encoder_chain();

// The libx264 description; `all_encoders` empty or absent gives the single
// CPU entry.
EncoderDescription cpu_encoder_result(bool fallback_available = false,
                                      std::optional<EncoderChain> all_encoders = std::nullopt);

// A hardware description; the decoded-frame format follows from the type.
EncoderDescription build_encoder_result(const std::string& gpu_type, const std::string& encoder,
                                        const std::optional<std::string>& hwaccel, bool fallback_available,
                                        EncoderChain all_encoders = {});

// The best working encoder, passing over those in `skip_encoders`. Never
// fails: any problem ends in a smaller choice, at worst libx264.
Task<EncoderDescription> detect_gpu(asio::io_context& io, std::vector<std::string> skip_encoders = {});

// The next working candidate after `current_encoder` failed, or absent when
// nothing is left. Ignores the GPU setting and FFmpeg's encoder listing.
Task<std::optional<EncoderDescription>> get_next_fallback_encoder(
    asio::io_context& io, std::string current_encoder, std::vector<std::string> skip_encoders = {});

// Thread count of libx264 from the "cpuThreads" setting.
int get_cpu_threads();
// The same rule for a given setting value and number of logical processors.
int cpu_threads_for(const config::Json& setting, int logical_processors);

// FFmpeg's encoder listing (standard output then standard error), or empty
// text on any failure, time-out included.
Task<std::string> get_ffmpeg_encoders(asio::io_context& io, std::string ffmpeg_path);

// The argument vector of the one-frame test encode of a GPU type.
std::vector<std::string> test_encoder_arguments(const std::string& ffmpeg_path, const std::string& encoder,
                                                const std::string& gpu_type);

// Whether the one-frame test encode of `encoder` succeeds.
Task<bool> test_encoder(asio::io_context& io, std::string ffmpeg_path, std::string encoder,
                        std::optional<std::string> hwaccel, std::string gpu_type);

Task<bool> check_nvenc_available(asio::io_context& io, std::string ffmpeg_path);
Task<bool> check_amf_available(asio::io_context& io, std::string ffmpeg_path);
Task<bool> check_qsv_available(asio::io_context& io, std::string ffmpeg_path);
Task<bool> check_vaapi_available(asio::io_context& io, std::string ffmpeg_path);

// The VAAPI render node the test encode and the VAAPI command lines use.
inline constexpr const char* VAAPI_DEVICE = "/dev/dri/renderD128";

// Facts detection takes from the machine, replaceable by tests.
struct DetectionEnvironment {
  std::string os_name;                      // chooses the chain
  std::string vaapi_device = VAAPI_DEVICE;  // the node whose existence is tested
  std::chrono::milliseconds listing_timeout{10000};
  std::chrono::milliseconds test_timeout{30000};
  int logical_processors = 1;
};

// The environment in effect: the machine's, unless a test replaced it.
const DetectionEnvironment& detection_environment();
void set_detection_environment_for_tests(std::optional<DetectionEnvironment> environment);

}  // namespace vexmoor::transcoder
