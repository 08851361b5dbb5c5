/*
 * Probes the finished movie and throws when it has no readable video stream or is too short.
 */
#include "transcoder/movie_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "transcoder/probe.hpp"

namespace vexmoor::transcoder {

double duration_tolerance(std::optional<double> fps) {
  // At 25 fps a frame is 0.04 s, so 0.1 s applies; at 5 fps the frame's 0.2 s does. A missing,
  // zero or NaN rate counts as no frame.
  const double frame = fps && *fps > 0 ? 1.0 / *fps : 0.0;
  return std::max(frame, 0.1);
}

Task<void> check_transcoded_movie(asio::io_context& io, std::string path, double expected_seconds,
                                  std::optional<double> fps) {
  auto probing = get_video_info(io, path);
  const VideoInfo info = co_await std::move(probing);
  // The probe names a codec only for a video stream it could read.
  if (!info.codec) throw RuntimeFailure("The transcoded movie has no video stream");
  // An absent duration counts as 0 and so fails against an expected length above the tolerance.
  const double got = info.duration.value_or(0.0);
  if (expected_seconds > 0 && got < expected_seconds - duration_tolerance(fps)) {
    throw RuntimeFailure(fmt::format("The transcoded movie is shorter than expected: {:.2f} s of {:.2f} s",
                                     got, expected_seconds));
  }
  LOG_INFO(logging::get("transcoder.movie_check"), "Transcoded movie checked: {:.2f} s of {:.2f} s", got,
           expected_seconds);
}

}  // namespace vexmoor::transcoder
