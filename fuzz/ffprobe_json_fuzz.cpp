// ffprobe's JSON output as the probes read it: the video facts, the asset
// metadata record (sent on to the media service, so it must encode), and the
// first-frame facts of an image sequence. Unreadable output may throw; the
// callers turn that into defaults. Anything else (a crash, undefined
// behaviour) is a fault.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "sequence/sequence_transcode.hpp"
#include "transcoder/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexmoor;
  static const bool ready = (fuzz::prepare_process(), true);
  (void)ready;
  const std::string_view output = fuzz::as_text(data, size);

  try {
    const transcoder::VideoInfo info = transcoder::parse_video_info(output);
    if (!info.duration || !info.size) fuzz::fail("a parsed probe lacks duration or size");
  } catch (const std::exception&) {
  }
  for (const bool sequence_pattern : {false, true}) {
    std::optional<transcoder::MediaMetadata> metadata;
    try {
      metadata = transcoder::parse_media_metadata(output, sequence_pattern);
    } catch (const std::exception&) {
    }
    if (!metadata) continue;
    if (metadata->is_image_sequence != sequence_pattern) fuzz::fail("is_image_sequence not kept");
    // Strict encoding: the record goes out as JSON and must be valid UTF-8.
    (void)metadata->to_json().dump();
  }
  sequence::SequenceInfo sequence;
  try {
    sequence::read_probe_reply(output, sequence);
  } catch (const std::exception&) {
  }
  (void)sequence.to_dict().dump();
  return 0;
}
